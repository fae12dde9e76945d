#pragma once

// When the GPU process keeps failing, the page stays blank however often the runtime starts it
// again: after a few failures within a few minutes the web view is built once more with the GPU
// off, and stays so for the life of the program. UI thread only.

#include <windows.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace tolvera::win32shell {

class GpuFallback {
public:
    using Clock = std::chrono::steady_clock;
    // This many GPU process failures within kWithin turn the GPU off.
    static constexpr std::size_t kFailures = 3;
    static constexpr auto kWithin = std::chrono::minutes(5);
    static constexpr const wchar_t* kGpuOffArgument = L"--disable-gpu";

    // A GPU process failed at `now`. True when this failure turns the GPU off: the web view must be
    // built again, with browserArguments(), for that to take effect. True once at most.
    bool onGpuFailure(Clock::time_point now) {
        if (off_) return false;
        recent_.push_back(now);
        while (!recent_.empty() && now - recent_.front() > kWithin) recent_.pop_front();
        if (recent_.size() < kFailures) return false;
        off_ = true;
        recent_.clear();
        return true;
    }

    bool gpuOff() const { return off_; }

    // The additional browser arguments of the next environment (empty: none).
    std::wstring browserArguments() const { return off_ ? kGpuOffArgument : L""; }

private:
    std::deque<Clock::time_point> recent_;
    bool off_ = false;
};

// The program's one record, for the life of the process; UI thread only.
GpuFallback& gpuFallback();

// Environment options carrying `browserArguments`; nothing else differs from the runtime's defaults.
Microsoft::WRL::ComPtr<ICoreWebView2EnvironmentOptions> newEnvironmentOptions(const std::wstring& browserArguments);

}  // namespace tolvera::win32shell
