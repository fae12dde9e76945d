#include "platform/crash_watch.hpp"

#include <utility>

namespace tolvera::platform {

std::optional<std::string> CompanionWatch::readLine() {
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (ended_) return std::nullopt;
        char chunk[512];
        const std::size_t n = readInput(chunk, sizeof chunk);
        if (n == 0) {
            ended_ = true;
            // A last line cut by the end is still what the companion said.
            if (!buffer_.empty()) return std::exchange(buffer_, {});
            return std::nullopt;
        }
        buffer_.append(chunk, n);
    }
}

}  // namespace tolvera::platform
