#include "companion.hpp"

namespace tolvera {

Status Companion::verifyMap(const std::string&) { return fail("not built yet"); }
void Companion::mapFailure(const std::string&) {}

}  // namespace tolvera
