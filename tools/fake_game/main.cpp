// A stand-in for the game: holds the given files open and sleeps until it is killed, so that
// process discovery and the open-map probe have a real process to look at.
//
//   tolvera-fake-game [--as ARGV0] [FILE...]
//
// Copy or link it under a game's name ("Warcraft III.exe", "WarcraftIII.exe", "war3.exe"), or pass
// --as with a Windows path to look like the game under Wine (the name then shows only in argv[0];
// Linux build only). It prints "ready" once every file is open. Started as a probe
// ("--probe-game-maps N") it never answers, which makes a probe that runs out of time.
//
// The Windows build opens its files as the game holds its map: for reading, sharing everything.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && std::wcscmp(argv[1], L"--probe-game-maps") == 0) {
        for (;;) Sleep(INFINITE);
    }
    std::vector<HANDLE> held;
    for (int i = 1; i < argc; ++i) {
        HANDLE h = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot open argument %d (Windows error %lu)\n", i, GetLastError());
            return 1;
        }
        held.push_back(h);
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;) Sleep(INFINITE);
}
#else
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
#endif
