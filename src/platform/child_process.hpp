#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tolvera {

// Texts of a child process that could not be run to its end. They are passed on or dropped,
// never shown on the page.
inline constexpr const char* kChildStartFailed = "child process could not be started";
inline constexpr const char* kChildStopped = "child process stopped";  // context ended first
inline constexpr const char* kChildOutputTooLarge = "child process output too large";
inline constexpr const char* kChildFailed = "child process failed";  // exit status not 0

struct ChildOutput {
    int exitStatus = 0;  // 0..255 on Linux, the process's exit code on Windows
    std::string out;     // everything the child wrote to its standard output
};

struct ChildOptions {
    // Output beyond this many bytes kills the child and fails with kChildOutputTooLarge.
    std::size_t maxOutput = 16u << 20;
};

// Runs `program` with `args` (not counting the program itself) and waits for it to end. The child
// gets no window, an empty standard input, standard error discarded, and its standard output
// collected. When `ctx` ends first (cancelled or past its deadline) the child is killed, reaped and
// the call fails with kChildStopped. A child that cannot be started fails with kChildStartFailed.
// Any exit status is returned as a value; runChecked() turns a non-zero one into kChildFailed.
// Platform unit: child_process_linux.cpp / child_process_windows.cpp.
Result<ChildOutput> runChild(const ContextPtr& ctx, const std::string& program,
                             const std::vector<std::string>& args, const ChildOptions& options = {});

// runChild, and a non-zero exit status (or a kill by a signal) fails with kChildFailed; returns the
// standard output.
Result<std::string> runChecked(const ContextPtr& ctx, const std::string& program,
                               const std::vector<std::string>& args, const ChildOptions& options = {});

// A path that starts this program's own executable (on Linux the kernel's /proc/self/exe link,
// which survives the file being replaced). Platform unit.
Result<std::string> ownExecutablePath();

}  // namespace tolvera
