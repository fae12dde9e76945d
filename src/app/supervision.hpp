#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/state.hpp"

namespace tolvera {

class Companion;

// The supervision loop's period.
inline constexpr std::chrono::seconds kSupervisionPeriod{10};

// The supervision loop: the update check, the bridges, then a poll every period that lists the
// game's processes, verifies the map the one game holds open and refreshes the signed-in user.
class Supervision {
public:
    explicit Supervision(Companion& companion) : c_(companion) {}

    // The loop's period and its source of game processes (gameProcesses); tests shorten the one
    // and narrow the other to the processes they started. Set before run().
    Context::Clock::duration pollPeriod = kSupervisionPeriod;
    std::function<Result<std::vector<GameProcess>>(const ContextPtr&)> gameLister;

    // Returns once the companion's lifetime context has ended.
    void run();
    void poll();

private:
    Companion& c_;
};

}  // namespace tolvera
