#pragma once

#include <chrono>
#include <functional>

#include "base/context.hpp"

namespace tolvera::test {

// How often a condition is looked at while waiting for it.
inline constexpr std::chrono::milliseconds kEventuallyPoll{10};

// Waits until `ready` holds, looking every `poll`, for at most `limit`; true when it held. A wait
// for a state another thread or process brings about, never a measure of how long that takes.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(15),
                       std::chrono::milliseconds poll = kEventuallyPoll) {
    auto ctx = Context::withTimeout(Context::background(), limit);
    while (!ready()) {
        if (ctx->waitFor(poll)) return ready();
    }
    return true;
}

}  // namespace tolvera::test
