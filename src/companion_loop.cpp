#include "companion.hpp"

namespace tolvera {

void Companion::run() { ctx->wait(); }
void Companion::poll() {}

}  // namespace tolvera
