#include "companion.hpp"

namespace tolvera {

Status Companion::LoadSlots() { return fail("not built yet"); }

}  // namespace tolvera
