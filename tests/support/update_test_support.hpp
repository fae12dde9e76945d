#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "release_routes.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"
#include "update/release.hpp"
#include "updater/shell_updater.hpp"

extern "C" char** environ;

namespace tolvera::test {

// An installation in a temporary folder: a small executable script standing in for the program.
struct FakeInstall {
    TempDir dir;
    std::filesystem::path exe = dir.path() / "companion";
    std::string original = "#!/bin/sh\nexit 0\n";

    FakeInstall() {
        writeFile(exe, original);
        ::chmod(exe.c_str(), 0755);
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
        return names;
    }
};

// A release file for tests: distinct bytes of a given length.
inline std::string releaseBytes(std::size_t n, char seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 97);
    return s;
}

// Starts `exe args...` with `env` added to this process's environment and its output appended
// to `log`. With `lifeline`, descriptor 3 is the read end of a pipe whose write end is closed at
// once, as if the updater that started it had ended; without, descriptor 3 is closed.
inline pid_t spawnProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::filesystem::path& log, bool lifeline = false) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (lifeline && pipe2(fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&fa, fds[0], 3);
    } else {
        posix_spawn_file_actions_addclose(&fa, 3);
    }
    std::vector<std::string> argStore{exe.string()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore(env);
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (fds[0] >= 0) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    return pid;
}

// Waits for a child to exit; its exit status, or nothing when it did not end in time (it is then
// killed) or died of a signal.
inline std::optional<int> waitExit(pid_t pid, std::chrono::seconds limit) {
    auto ctx = Context::withTimeout(Context::background(), limit);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        if (r < 0 || ctx->waitFor(std::chrono::milliseconds(20))) break;
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
}

// Stops a process that is not this one's child (a program the helper started) and waits until
// it is gone.
inline void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10))) ::kill(pid, SIGKILL);
}

}  // namespace tolvera::test
