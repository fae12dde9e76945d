// A small Windows program that the Windows tests start as a child process.
//   hold FILE...    opens every FILE (sharing everything), writes "ready" and a line break, then
//                   waits until killed (at most a minute)
//   lock FILE MARK  opens FILE with no sharing, then creates MARK and waits until killed (at most
//                   a minute)
//   sleep MS        waits MS milliseconds and ends with status 0
//   exit N          ends with status N
//   spew BYTES      writes BYTES bytes of "x" to standard output
//   browse LOG URL  stands in for the user's web browser: appends URL and a line break to LOG
// Copied under the name powershell.exe it stands in for PowerShell: it ends with status 7 unless
// its arguments are exactly the process listing's, then optionally waits sleep-ms.txt
// milliseconds, writes answer.txt from its own folder byte for byte and ends with exit-code.txt
// (0 without it).
#include <windows.h>

#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detect/game_processes_windows.hpp"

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

std::wstring ownFolder() {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

bool readFile(const std::wstring& path, std::string& out) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

int fakePowerShell(int argc, wchar_t** argv) {
    std::wstring script(tolvera::win::kProcessScript.begin(), tolvera::win::kProcessScript.end());
    std::vector<std::wstring> expected = {L"-NoProfile", L"-NonInteractive", L"-Command", script};
    if (argc != 5) return 7;
    for (int i = 0; i < 4; ++i)
        if (expected[i] != argv[i + 1]) return 7;
    std::wstring folder = ownFolder();
    std::string text;
    if (readFile(folder + L"sleep-ms.txt", text)) Sleep(static_cast<DWORD>(std::stoul(text)));
    if (readFile(folder + L"answer.txt", text)) writeOut(text);
    if (readFile(folder + L"exit-code.txt", text)) return std::stoi(text);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring self = argv[0];
    std::wstring base = self.substr(self.find_last_of(L"\\/") == std::wstring::npos ? 0 : self.find_last_of(L"\\/") + 1);
    CharLowerBuffW(base.data(), static_cast<DWORD>(base.size()));
    if (base == L"powershell.exe" || base == L"powershell") return fakePowerShell(argc, argv);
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
    return 2;
}
