#include "companion.hpp"

namespace tolvera {

void Companion::setBridgeStatus(std::string text) {
    std::lock_guard lock(mu);
    state.BridgeStatus = std::move(text);
}

void Companion::runFileBridge() {}

}  // namespace tolvera
