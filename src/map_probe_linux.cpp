#include "map_probe.hpp"

namespace tolvera {

Result<std::vector<std::string>> openMapFiles(std::uint32_t) { return fail("not built yet"); }

}  // namespace tolvera
