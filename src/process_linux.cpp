#include "process.hpp"

namespace tolvera {

Result<std::vector<GameProcess>> gameProcesses(const ContextPtr&) { return fail(kProcessListFailed); }

}  // namespace tolvera
