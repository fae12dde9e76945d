#include "companion.hpp"

namespace tolvera {

Status Companion::CheckUpdates() { return {}; }

void Companion::setUpdatePhase(std::string phase, std::string text) {
    std::lock_guard lock(mu);
    state.UpdatePhase = std::move(phase);
    state.Update = std::move(text);
}

void Companion::updateProgress(std::int64_t downloaded, std::int64_t total) {
    std::lock_guard lock(mu);
    state.UpdateDownloaded = downloaded;
    state.UpdateTotal = total;
}

}  // namespace tolvera
