// A stand-in for the game: holds the given files open and sleeps until it is killed, so that
// process discovery and the open-map probe have a real process to look at.
//
//   tolvera-fake-game [--as ARGV0] [FILE...]
//
// Copy or link it under a game's name ("Warcraft III.exe", "WarcraftIII.exe", "war3.exe"), or pass
// --as with a Windows path to look like the game under Wine (the name then shows only in argv[0]).
// It prints "ready" once every file is open. Started as a probe ("--probe-game-maps N") it never
// answers, which makes a probe that runs out of time.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--as") == 0) {
        std::vector<char*> args;
        args.push_back(argv[2]);
        for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv("/proc/self/exe", args.data());
        std::perror("execv");
        return 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--probe-game-maps") == 0) {
        for (;;) ::pause();
    }
    for (int i = 1; i < argc; ++i) {
        if (::open(argv[i], O_RDONLY) < 0) {
            std::perror(argv[i]);
            return 1;
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
}
