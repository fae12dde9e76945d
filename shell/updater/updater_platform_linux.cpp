#include "updater/updater_platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace tolvera::updater_platform {
namespace {

// The helper finds its lifeline here.
constexpr int kLifelineFd = 3;

Error sysError(const std::string& what, int err = errno) { return Error{what + ": " + std::strerror(err)}; }

// Spawned processes start with default signal handling and nothing blocked, whatever this
// process has set up for itself.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

Status spawnDetached(const std::filesystem::path& exe, const std::vector<std::string>& args, FileActions* actions) {
    std::vector<std::string> argvStore;
    argvStore.push_back(exe.string());
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    SpawnAttributes attrs;
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), actions ? &actions->fa : nullptr, &attrs.attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(sysError("cannot start " + exe.filename().string(), rc));
    return {};
}

}  // namespace

Result<std::filesystem::path> runningExecutable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot locate the executable: " + ec.message());
    // The link names a file that has been replaced or removed since this process started.
    if (p.string().ends_with(" (deleted)")) return fail("the executable has been replaced");
    return p;
}

// The helper runs from the executable itself: replacing a running file's name is fine here.
Result<std::filesystem::path> helperTarget() { return runningExecutable(); }

std::string thisPlatform() { return "linux"; }

std::string thisArchitecture() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#else
    return "unknown";
#endif
}

Result<OutputFile> OutputFile::createUnique(const std::filesystem::path& dir, const std::string& prefix) {
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("cannot create the staging file"));
    return OutputFile(fd, tmpl);
}

WriteOutcome OutputFile::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) return {done, Error{"staging file closed"}};
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {done, sysError("cannot write the staging file")};
        }
        done += static_cast<std::size_t>(n);
    }
    return {done, std::nullopt};
}

Status OutputFile::finish(unsigned mode) {
    if (fd_ < 0) return fail("staging file closed");
    if (fchmod(fd_, static_cast<mode_t>(mode & 0777)) != 0) return std::unexpected(sysError("cannot set the staging file's mode"));
    if (fsync(fd_) != 0) return std::unexpected(sysError("cannot flush the staging file"));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(sysError("cannot close the staging file"));
    return {};
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    keep_ = false;
}

Result<unsigned> fileMode(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(sysError("cannot read " + p.filename().string()));
    return static_cast<unsigned>(st.st_mode & 0777);
}

Status syncDirectory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("cannot open the program folder"));
    int rc = fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(sysError("cannot flush the program folder", err));
    return {};
}

void removeLeftovers(const std::filesystem::path&) {}  // the helper here runs the program's own file

Status removeIfPresent(const std::filesystem::path& p, const platform::Patience&) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(sysError("cannot remove " + p.filename().string()));
    return {};
}

Status startHelper(const std::filesystem::path& exe, const std::vector<std::string>& args, int& lifeline) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("cannot create the helper's lifeline"));
    // Keep the read end off the helper's fixed descriptor number, so that dup2 always yields a
    // fresh descriptor that survives exec.
    int readEnd = fds[0];
    if (readEnd == kLifelineFd) {
        readEnd = fcntl(fds[0], F_DUPFD_CLOEXEC, kLifelineFd + 1);
        ::close(fds[0]);
        if (readEnd < 0) {
            ::close(fds[1]);
            return std::unexpected(sysError("cannot create the helper's lifeline"));
        }
    }
    FileActions actions;
    posix_spawn_file_actions_adddup2(&actions.fa, readEnd, kLifelineFd);
    auto started = spawnDetached(exe, args, &actions);
    ::close(readEnd);
    if (!started) {
        ::close(fds[1]);
        return started;
    }
    lifeline = fds[1];
    return {};
}

StarterWait waitForStarter(std::optional<std::chrono::milliseconds> limit) {
    struct stat st {};
    if (fstat(kLifelineFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return StarterWait::NoLifeline;
    fcntl(kLifelineFd, F_SETFD, FD_CLOEXEC);
    auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (limit && left.count() <= 0) return StarterWait::TimedOut;
        pollfd p{kLifelineFd, POLLIN, 0};
        int rc = ::poll(&p, 1, limit ? static_cast<int>(left.count()) : -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return StarterWait::NoLifeline;
        if (rc == 0) return StarterWait::TimedOut;
        // Nobody writes to the lifeline: readiness means every write end has closed.
        char c;
        ssize_t n = ::read(kLifelineFd, &c, 1);
        if (n == 0) {
            ::close(kLifelineFd);
            return StarterWait::Ended;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) return StarterWait::NoLifeline;
    }
}

Status startProgram(const std::filesystem::path& exe) { return spawnDetached(exe, {}, nullptr); }

// The helper's error stream is what a Linux desktop keeps (the session's journal).
void tellUser(const std::string&) {}

}  // namespace tolvera::updater_platform
