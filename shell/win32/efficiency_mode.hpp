#pragma once

// Hidden in the tray the program only waits for the game and the map: its few wake-ups may run
// slowly and cheaply. The system is told only when that changes.

#include <windows.h>

#include <functional>

namespace tolvera::win32shell {

// Execution speed throttled while efficient; both masks clear otherwise, which hands the choice
// back to the system.
PROCESS_POWER_THROTTLING_STATE powerThrottlingState(bool efficient);

class EfficiencyMode {
public:
    using SetPowerThrottling = std::function<void(const PROCESS_POWER_THROTTLING_STATE&)>;
    // Without `set`, the process's own power throttling (SetProcessInformation).
    explicit EfficiencyMode(SetPowerThrottling set);
    void mark(bool efficient);

private:
    SetPowerThrottling set_;
    bool efficient_ = false;
};

}  // namespace tolvera::win32shell
