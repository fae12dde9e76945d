#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

extern char** environ;

namespace tolvera {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Milliseconds for poll() until the context's deadline (rounded up), or -1 without one.
int pollTimeout(const Context& ctx) {
    auto left = ctx.remaining();
    if (!left) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

int statusOf(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace

Result<ChildOutput> runChild(const ContextPtr& ctx, const std::string& program,
                             const std::vector<std::string>& args, const ChildOptions& options) {
    if (ctx->done()) return fail(kChildStopped);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(kChildStartFailed);
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    // Wakes the wait below when the context is cancelled; writing an eventfd never blocks.
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return fail(kChildStartFailed);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors that other threads opened without close-on-exec stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    writeEnd.reset();
    if (rc != 0) return fail(kChildStartFailed);

    // From here on the child is always reaped before returning.
    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto hook = ctx->onCancel([fd = wake.get()] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });

    ChildOutput result;
    const char* failure = nullptr;
    bool outputOpen = true;
    bool exited = false;
    int wstatus = 0;
    char buf[65536];
    while (!failure) {
        if (!outputOpen) {
            // Output closed; the child may still be running. Wait for its exit, still bounded.
            if (pidFd.get() < 0) {
                pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
                if (w == pid) {
                    exited = true;
                    break;
                }
                if (ctx->waitFor(std::chrono::milliseconds(5))) failure = kChildStopped;
                continue;
            }
        }
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {wake.get(), POLLIN, 0};
        int outIdx = -1, pidIdx = -1;
        if (outputOpen) {
            outIdx = static_cast<int>(n);
            fds[n++] = {readEnd.get(), POLLIN, 0};
        } else {
            pidIdx = static_cast<int>(n);
            fds[n++] = {pidFd.get(), POLLIN, 0};
        }
        int timeout = pollTimeout(*ctx);
        int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            failure = kChildStopped;
            break;
        }
        if (ctx->done() || (fds[0].revents & POLLIN)) {
            failure = kChildStopped;
            break;
        }
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
            if (got > 0) {
                if (result.out.size() + static_cast<std::size_t>(got) > options.maxOutput) {
                    failure = kChildOutputTooLarge;
                    break;
                }
                result.out.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // The end, or a failure: nothing more comes. The read end blocks and only this
                // thread reads it, so a read after poll() never answers "would block".
                outputOpen = false;
            }
        }
        if (pidIdx >= 0 && fds[pidIdx].revents) {
            if (::waitpid(pid, &wstatus, 0) == pid) exited = true;
            break;
        }
    }
    hook.reset();

    if (!exited) {
        if (failure) ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    if (failure) return fail(failure);
    result.exitStatus = statusOf(wstatus);
    return result;
}

// The kernel's link to this process's image: it starts the same program even after an update
// has replaced or removed the file under its name.
Result<std::string> ownExecutablePath() {
    if (::access("/proc/self/exe", X_OK) != 0) return fail("own executable not found");
    return std::string("/proc/self/exe");
}

}  // namespace tolvera
