#include "efficiency_mode.hpp"

namespace tolvera::win32shell {

namespace {

// Found at run time: the call is newer than the oldest system the headers are set for, and a system
// without the power throttling class refuses it, which changes nothing.
void systemSetPowerThrottling(const PROCESS_POWER_THROTTLING_STATE& state) {
    using SetInformation = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
    static const auto set = reinterpret_cast<SetInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation")));
    if (!set) return;
    PROCESS_POWER_THROTTLING_STATE copy = state;
    (void)set(GetCurrentProcess(), ProcessPowerThrottling, &copy, sizeof copy);
}

}  // namespace

PROCESS_POWER_THROTTLING_STATE powerThrottlingState(bool efficient) {
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // The control bit with the state bit clear would opt the process out of throttling for good,
    // even behind the game.
    const ULONG speed = efficient ? PROCESS_POWER_THROTTLING_EXECUTION_SPEED : 0;
    state.ControlMask = speed;
    state.StateMask = speed;
    return state;
}

EfficiencyMode::EfficiencyMode(SetPowerThrottling set) : set_(std::move(set)) {
    if (!set_) set_ = systemSetPowerThrottling;
}

void EfficiencyMode::mark(bool efficient) {
    if (efficient == efficient_) return;
    efficient_ = efficient;
    set_(powerThrottlingState(efficient));
}

}  // namespace tolvera::win32shell
