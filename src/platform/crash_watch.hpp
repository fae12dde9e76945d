#pragma once

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// The seams of the companion's watcher: a second process of the program's own executable that
// waits on the companion and brings it back after an unexpected end. The lines the two exchange,
// and what the watcher decides, are portable (app/crash_watch.hpp); these only carry them.
// Units: crash_watch_linux.cpp, crash_watch_windows.cpp.
namespace tolvera::platform {

// The companion's end of the link: a pipe (Linux: a connected socket pair, which cannot raise
// SIGPIPE) whose other end is the watcher's standard input. No other child inherits it, so the
// watcher sees its end exactly when the companion's process ends, however it ends.
class WatcherLink {
public:
    WatcherLink() = default;
    explicit WatcherLink(std::intptr_t handle) : handle_(handle) {}
    ~WatcherLink();
    WatcherLink(WatcherLink&& other) noexcept;
    WatcherLink& operator=(WatcherLink&& other) noexcept;
    WatcherLink(const WatcherLink&) = delete;
    WatcherLink& operator=(const WatcherLink&) = delete;

    bool linked() const { return handle_ != -1; }
    // Writes one line (the line break added) in one piece, from any thread, without a lock and
    // without allocating; a line longer than the pipe's atomic size is cut. Nothing when unlinked;
    // a watcher that is gone is not an error the companion could act on.
    void writeLine(std::string_view line) const;
    std::intptr_t handle() const { return handle_; }

private:
    std::intptr_t handle_ = -1;
};

// Starts `exe` with `args` as the companion's watcher, detached from the companion's terminal
// signals, and returns the link to it. The platform may add arguments of its own after `args`
// (on Windows what the watcher needs to open the companion's process).
Result<WatcherLink> startWatcher(const std::filesystem::path& exe, const std::vector<std::string>& args);

// From here on a fatal end of the process (Linux: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT;
// Windows: an unhandled exception) first writes `reportPrefix` and the platform's report of the
// end ("signal 11" on Linux) as one line on `link`, then ends as it would have without it. The
// line is made before the end, since a dying process may not allocate. Once per process; `link`
// must outlive the process's threads.
void installCrashReporter(const WatcherLink& link, std::string_view reportPrefix);

// What the watcher learns of an unexpected end beyond its time. Empty where unknown; the portable
// side names an end with no cause.
struct CrashDetails {
    std::string cause;    // "signal 11" (Linux); "0xC0000005", or the exit code (Windows)
    std::string address;  // Windows only, as below
    std::string module;
    std::string offset;
    std::string dumpFile;  // the minidump's file name in the crash folder (Windows only)
};

// The watcher's side: its standard input from the companion, and (Windows) the companion's
// process, which outlives its pipe long enough for a dump to be written from outside.
class CompanionWatch {
public:
    // Takes over what startWatcher() gave this process: `args` are the command line's arguments
    // after the program's name, as startWatcher() passed them with the platform's own added.
    static Result<CompanionWatch> attach(const std::vector<std::string>& args);
    CompanionWatch(CompanionWatch&&) noexcept;
    CompanionWatch& operator=(CompanionWatch&&) noexcept;
    ~CompanionWatch();

    // Blocks until the companion writes a whole line (returned without its line break) or its end
    // of the pipe closes (nullopt). No timer, no poll: the watcher costs nothing while it waits.
    std::optional<std::string> readLine();

    // The companion reported its fatal end (the line's text after the report prefix): Linux keeps
    // the report as the cause; Windows reads the exception from the dying process, writes its
    // minidump (threads' stacks only) into `crashFolder` as `dumpStem` + ".dmp" and lets it end.
    CrashDetails reportedEnd(std::string_view report, const std::filesystem::path& crashFolder,
                             std::string_view dumpStem);
    // The pipe closed with no report: on Windows the process's exit code once it has ended;
    // on Linux nothing more is known (the watcher is not the companion's parent).
    CrashDetails unreportedEnd();

    struct State;  // each platform's own

private:
    explicit CompanionWatch(std::unique_ptr<State> state);
    // The platform's read of the link: up to `size` bytes, 0 at its end (or when it fails).
    std::size_t readInput(char* into, std::size_t size);

    std::unique_ptr<State> state_;
    std::string buffer_;  // read past the last whole line
    bool ended_ = false;
};

// Starts `exe` with `args` as a process of its own: not the caller's child in any way that ends
// it with the caller (Linux: a new session, reparented; Windows: no job it would die with), its
// standard input and output closed, its error stream the caller's.
Status startDetached(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace tolvera::platform
