#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/win32.hpp"

namespace tolvera::wintest {

inline std::filesystem::path pathFromUtf8(const std::string& text) { return platform::pathFromUtf8(text).value_or(std::filesystem::path()); }
inline std::string utf8(const std::filesystem::path& path) { return win::toUtf8(path.wstring()); }

// The folder of the test binary, where the build puts the helper and the program too.
inline std::filesystem::path binaryFolder() {
    auto self = ownExecutablePath();
    return self ? pathFromUtf8(*self).parent_path() : std::filesystem::path();
}
inline std::string helperPath() { return utf8(binaryFolder() / "windows_test_helper.exe"); }
inline std::string programPath() { return utf8(binaryFolder() / "TolveraReforgedCompanion.exe"); }

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<unsigned> serial{0};
        path_ = std::filesystem::temp_directory_path() /
                ("tolvera-wintest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to `name` (a UTF-8 relative path) and returns the file's full path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        auto p = path_ / pathFromUtf8(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::filesystem::path path_;
};

// A copy of the stand-in game under `name` in `folder`, to run as a process of that image name.
inline std::filesystem::path gameCopy(const std::filesystem::path& folder, const std::string& name) {
    auto copy = (folder / pathFromUtf8(name)).make_preferred();
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(binaryFolder() / "tolvera-fake-game.exe", copy,
                               std::filesystem::copy_options::overwrite_existing);
    return copy;
}

// A running process that holds files open until it is destroyed (then it is killed): the helper,
// or the stand-in game (or a copy of it under a game's name) when `game` is given.
class FileHolder {
public:
    explicit FileHolder(const std::vector<std::filesystem::path>& files, const std::filesystem::path& game = {}) {
        std::vector<std::wstring> args;
        if (game.empty()) args.push_back(L"hold");
        for (const auto& f : files) args.push_back(f.wstring());
        auto program = game.empty() ? pathFromUtf8(helperPath()).wstring() : game.wstring();
        std::wstring line = win::windowsCommandLine(program, args);

        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        win::UniqueHandle read(readEnd), write(writeEnd);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = write.get();
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &si, &pi))
            return;
        write.reset();
        process_.reset(pi.hProcess);
        CloseHandle(pi.hThread);
        pid_ = pi.dwProcessId;
        // "ready" comes once every file is open; a helper that could not open one ends instead.
        std::string got;
        char buf[64];
        DWORD n = 0;
        while (got.find('\n') == std::string::npos && ReadFile(read.get(), buf, sizeof buf, &n, nullptr) && n > 0)
            got.append(buf, n);
        // The stand-in game writes through the C runtime's text mode: a CR before the line break.
        ready_ = got == "ready\n" || got == "ready\r\n";
    }
    ~FileHolder() {
        if (process_) {
            TerminateProcess(process_.get(), 0);
            WaitForSingleObject(process_.get(), 10000);
        }
    }
    bool ready() const { return ready_; }
    std::uint32_t pid() const { return pid_; }

private:
    win::UniqueHandle process_;
    std::uint32_t pid_ = 0;
    bool ready_ = false;
};

// What a virus scanner or the search indexer does to a fresh file: a second handle without
// delete sharing, let go after a few hundred milliseconds by another thread.
class HeldFile {
public:
    HeldFile(const std::filesystem::path& p, std::chrono::milliseconds hold)
        : handle_(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        release_ = std::thread([this, hold] {
            Sleep(static_cast<DWORD>(hold.count()));
            CloseHandle(handle_);
        });
    }
    ~HeldFile() {
        if (release_.joinable()) release_.join();
    }
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
    std::thread release_;
};

// The path as the probe reports it for a file of this test: the system's final path without the
// long-path prefix, in UTF-8.
inline std::string finalPath(const std::filesystem::path& file) {
    win::UniqueHandle h(CreateFileW(file.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return {};
    std::wstring buf(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), 32768, 0);
    buf.resize(n);
    if (buf.starts_with(L"\\\\?\\")) buf.erase(0, 4);
    return win::toUtf8(buf);
}

// The system libraries that only the companion and its window call: a probe copy or the update's
// helper loads none of them.
inline constexpr const char* kCompanionOnlyLibraries[] = {"user32.dll", "gdi32.dll", "shell32.dll", "ole32.dll",
                                                           "oleaut32.dll", "winhttp.dll", "crypt32.dll", "ws2_32.dll",
                                                           "shlwapi.dll", "advapi32.dll", "version.dll"};

// The module names a program wrote through its TOLVERA_TEST_LOADED_MODULES report, one a line.
inline std::set<std::string> reportedModules(const std::filesystem::path& report) {
    std::set<std::string> modules;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) modules.insert(line);
    return modules;
}

// The top-level window of class `cls` (or, with `prefix`, a class starting so) that process `pid`
// has, visible or not.
inline HWND windowOf(DWORD pid, std::wstring_view cls, bool prefix = false) {
    struct Search {
        DWORD pid;
        std::wstring_view cls;
        bool prefix;
        HWND found = nullptr;
    } search{pid, cls, prefix};
    EnumWindows([](HWND h, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t name[256];
        GetClassNameW(h, name, 256);
        std::wstring_view n(name);
        if (owner == s->pid && (s->prefix ? n.starts_with(s->cls) : n == s->cls)) {
            s->found = h;
            return FALSE;
        }
        return TRUE;
    }, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// What a message box says: its longest static text (empty while its controls are being made).
inline std::wstring messageBoxText(HWND box) {
    std::wstring text;
    EnumChildWindows(box, [](HWND child, LPARAM out) -> BOOL {
        wchar_t cls[32];
        GetClassNameW(child, cls, 32);
        if (_wcsicmp(cls, L"Static") != 0) return TRUE;
        wchar_t buffer[2048] = {};
        GetWindowTextW(child, buffer, 2048);
        auto* best = reinterpret_cast<std::wstring*>(out);
        if (wcslen(buffer) > best->size()) *best = buffer;
        return TRUE;
    }, reinterpret_cast<LPARAM>(&text));
    return text;
}

}  // namespace tolvera::wintest
