#include "companion.hpp"

namespace tolvera {

void Companion::runArdenixBridge() {}

}  // namespace tolvera
