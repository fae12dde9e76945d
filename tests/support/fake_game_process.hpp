#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tolvera::test {

// A running stand-in for the game (tools/fake_game), killed and reaped when this object ends.
// Returns from the constructor once every file it was given is open.
class FakeGame {
public:
    // `program` is the fake game's binary, or a copy of it under a game's name.
    FakeGame(const std::filesystem::path& program, const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::string prog = program.string();
        std::vector<char*> argv{prog.data()};
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start " + prog);
        }
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        if (line != "ready") {
            stop();
            throw std::runtime_error("fake game did not start: " + prog);
        }
    }
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;
    ~FakeGame() { stop(); }

    pid_t pid() const { return pid_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The fake game's binary copied under `name` into `dir`, so that its executable link shows that name.
inline std::filesystem::path gameCopy(const std::filesystem::path& dir, const std::string& name) {
    auto dest = dir / name;
    std::filesystem::copy_file(TOLVERA_FAKE_GAME, dest, std::filesystem::copy_options::skip_existing);
    return dest;
}

}  // namespace tolvera::test
