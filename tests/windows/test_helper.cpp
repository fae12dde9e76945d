// A small Windows program that the Windows tests start as a child process.
//   hold FILE...    opens every FILE (sharing everything), writes "ready" and a line break, then
//                   waits until killed (at most a minute)
//   lock FILE MARK  opens FILE with no sharing, then creates MARK and waits until killed (at most
//                   a minute)
//   sleep MS        waits MS milliseconds and ends with status 0
//   exit N          ends with status N
//   spew BYTES      writes BYTES bytes of "x" to standard output
//   browse LOG URL  stands in for the user's web browser: appends URL and a line break to LOG
//   fault           hands its crashes to a watcher on its standard output, as the companion does,
//                   then writes through a null pointer
#include <windows.h>

#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crash_dump_windows.hpp"

namespace {

void writeOut(const std::string& bytes) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return;
        done += n;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring mode = argv[1];
    if (mode == L"hold") {
        std::vector<HANDLE> held;
        for (int i = 2; i < argc; ++i) {
            HANDLE h = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) return 3;
            held.push_back(h);
        }
        writeOut("ready\n");
        Sleep(60000);
        return 0;
    }
    if (mode == L"lock" && argc == 4) {
        HANDLE h = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 3;
        HANDLE mark = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (mark == INVALID_HANDLE_VALUE) return 3;
        CloseHandle(mark);
        Sleep(60000);
        return 0;
    }
    if (mode == L"sleep" && argc == 3) {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    if (mode == L"spew" && argc == 3) {
        writeOut(std::string(std::wcstoul(argv[2], nullptr, 10), 'x'));
        return 0;
    }
    if (mode == L"browse" && argc == 4) {
        std::string url(WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, nullptr, 0, nullptr, nullptr), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, url.data(), int(url.size()), nullptr, nullptr);
        url.pop_back();  // the terminator
        std::ofstream(argv[2], std::ios::binary | std::ios::app) << url << "\n";
        return 0;
    }
    if (mode == L"fault") {
        tolvera::platform::installCrashHandOff(GetStdHandle(STD_OUTPUT_HANDLE), "crash ");
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        return 0;
    }
    return 2;
}
