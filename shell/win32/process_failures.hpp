#pragma once

// Why the web view's processes failed: the runtime's own account of each failure (kind, reason,
// exit code, the process's description, the module Windows refused to load), the last few kept in
// memory for the player's message and in a small file of the program's own, which the support
// report ("--diagnose", a process of its own) reads. UI thread only.

#include <windows.h>

#include <WebView2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "gpu_fallback.hpp"

namespace tolvera::win32shell {

// The exit status of a process that Windows would not let load a module: one that failed its
// code-integrity check, usually code that security software injects into every process.
inline constexpr std::uint32_t kInvalidImageHash = 0xC0000428u;

// The file beside the program's other files in its local application data.
inline constexpr const wchar_t* kProcessFailureFileName = L"webview-failures.json";

struct ProcessFailure {
    std::int64_t at = 0;  // seconds since 1970, UTC
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    // Nothing where the runtime is too old to say (no ICoreWebView2ProcessFailedEventArgs2 / 3).
    std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason;
    std::optional<std::int32_t> exitCode;
    std::string description;
    std::string module;
    bool operator==(const ProcessFailure&) const = default;
};

// What the runtime tells of one failure, as far as its version can.
std::optional<ProcessFailure> readProcessFailure(ICoreWebView2ProcessFailedEventArgs* args,
                                                 std::chrono::system_clock::time_point now);

// "2026-12-17 23:40:01 UTC" for seconds since 1970.
std::string utcText(std::int64_t seconds);

// One line for a person: "2026-12-17 23:40:01 UTC GPU process exited, reason crashed, exit code
// 0xC0000005, process "Audio Service", module C:\x.dll".
std::string describeProcessFailure(const ProcessFailure& failure);

class ProcessFailureLog {
public:
    static constexpr std::size_t kKept = 10;

    void add(ProcessFailure failure);
    const std::deque<ProcessFailure>& failures() const { return failures_; }
    // The GPU was turned off at `at` (seconds since 1970) after repeated GPU process failures.
    void gpuTurnedOff(std::int64_t at) { gpuOffSince_ = at; }
    std::optional<std::int64_t> gpuOffSince() const { return gpuOffSince_; }

    std::string toJson() const;
    // Whatever it cannot read of a file (another version's, a damaged one) it leaves out.
    static ProcessFailureLog fromJson(std::string_view text);

    bool operator==(const ProcessFailureLog&) const = default;

private:
    std::deque<ProcessFailure> failures_;  // oldest first
    std::optional<std::int64_t> gpuOffSince_;
};

// This process's failures. There is one web view runtime per process, and only the UI thread
// touches it.
ProcessFailureLog& processFailureLog();

// Written whole (as every file another program reads) into `folder`, and read back from there.
Status saveProcessFailures(const ProcessFailureLog& log, const std::filesystem::path& folder);
ProcessFailureLog loadProcessFailures(const std::filesystem::path& folder);

// Keeps the failure that `args` tells of in processFailureLog() and writes the log down in the
// program's own folder; GPU process failures go to `gpu` too. True when this one turns the GPU
// off: the web view must then be built again (once its browser process has ended).
bool noteProcessFailure(ICoreWebView2ProcessFailedEventArgs* args, GpuFallback& gpu);

// What the player reads when the page keeps failing: the cause the last failure names, where the
// program knows one, or the general text.
std::string pageKeepsFailingText(const ProcessFailureLog& log);

// A renderer that Windows stopped because a module failed its integrity check; `module` is the
// file's name, empty when the runtime does not name it.
std::string invalidImageHashText(const std::string& module);

}  // namespace tolvera::win32shell
