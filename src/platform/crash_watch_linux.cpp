#include "platform/crash_watch.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

extern char** environ;

namespace tolvera::platform {

WatcherLink::~WatcherLink() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

WatcherLink::WatcherLink(WatcherLink&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

WatcherLink& WatcherLink::operator=(WatcherLink&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

void WatcherLink::writeLine(std::string_view line) const {
    if (handle_ < 0) return;
    // One small send reaches the reader whole, whichever thread sends; a watcher that is gone is
    // an error here, never a SIGPIPE that would end the companion.
    char buffer[PIPE_BUF];
    std::size_t n = std::min(line.size(), sizeof buffer - 1);
    std::memcpy(buffer, line.data(), n);
    buffer[n++] = '\n';
    while (::send(static_cast<int>(handle_), buffer, n, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

namespace {

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// A child starts with every signal at its default and none blocked, whatever the caller's threads
// had (the headless shell blocks SIGINT and SIGTERM for its signal descriptor).
void resetSignals(posix_spawnattr_t& attr, short extraFlags) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

}  // namespace

Result<WatcherLink> startWatcher(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    // A connected socket pair rather than a pipe: the same end of file when the companion's
    // process ends, and a send that cannot raise SIGPIPE (the crash reporter's too).
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail("cannot make the watcher's link");
    WatcherLink link(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: the terminal's Ctrl+C or hang-up that ends the companion leaves the
    // watcher to see the end.
    resetSignals(attr, POSIX_SPAWN_SETSID);

    const std::string program = exe.string();
    auto argv = argvOf(program, args);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) return fail("cannot start the watcher");
    // Nobody waits for the watcher: it outlives the companion by design and is reaped by whoever
    // adopts it.
    return link;
}

namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kReportMax = 64;

int reportFd = -1;
struct Report {
    int signal = 0;
    char line[kReportMax] = {};
    std::size_t length = 0;
    struct sigaction previous {};
};
std::array<Report, kFatalSignals.size()> reports;

void onFatalSignal(int sig, siginfo_t* info, void*) {
    for (auto& r : reports) {
        if (r.signal != sig) continue;
        [[maybe_unused]] auto n = ::send(reportFd, r.line, r.length, MSG_NOSIGNAL);
        // Then as it would have ended without us: the earlier handler or the default. A fault
        // raised by the processor comes again when the handler returns; a sent signal is sent again.
        ::sigaction(sig, &r.previous, nullptr);
        if (!info || info->si_code <= 0) ::raise(sig);
        return;
    }
}

}  // namespace

void installCrashReporter(const WatcherLink& link, std::string_view reportPrefix) {
    if (!link.linked() || reportFd >= 0) return;
    reportFd = static_cast<int>(link.handle());
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        Report& r = reports[i];
        r.signal = kFatalSignals[i];
        int n = std::snprintf(r.line, sizeof r.line, "%.*ssignal %d\n", static_cast<int>(reportPrefix.size()),
                              reportPrefix.data(), r.signal);
        r.length = std::min<std::size_t>(n > 0 ? static_cast<std::size_t>(n) : 0, sizeof r.line - 1);
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(r.signal, &action, &r.previous);
    }
}

struct CompanionWatch::State {};

CompanionWatch::CompanionWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
CompanionWatch::CompanionWatch(CompanionWatch&&) noexcept = default;
CompanionWatch& CompanionWatch::operator=(CompanionWatch&&) noexcept = default;
CompanionWatch::~CompanionWatch() = default;

Result<CompanionWatch> CompanionWatch::attach(const std::vector<std::string>&) {
    return CompanionWatch(std::make_unique<State>());
}

std::size_t CompanionWatch::readInput(char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(0, into, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

CrashDetails CompanionWatch::reportedEnd(std::string_view report, const std::filesystem::path&, std::string_view) {
    return CrashDetails{.cause = std::string(report)};
}

CrashDetails CompanionWatch::unreportedEnd() { return {}; }

Status startDetached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    resetSignals(attr, POSIX_SPAWN_SETSID);

    const std::string program = exe.string();
    auto argv = argvOf(program, args);
    // Started from a short-lived middle child that ends at once: the new process is adopted by
    // the system (or the session's subreaper), never left as this process's child.
    pid_t middle = ::fork();
    if (middle < 0) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return fail("cannot start the companion");
    }
    if (middle == 0) {
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        ::_exit(rc == 0 ? 0 : 1);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("cannot start the companion");
    return {};
}

}  // namespace tolvera::platform
