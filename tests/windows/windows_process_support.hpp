#pragma once

// Real Windows processes for the end-to-end tests: started with extra environment variables,
// their output in a log file or read line by line, stopped when the test ends.

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32.hpp"

namespace tolvera::wintest {

// This process's environment with `changes` (name, value) set, as a block for CreateProcessW.
inline std::wstring environmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
    std::vector<std::wstring> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        std::erase_if(vars, [&](const std::wstring& v) {
            return v.size() > name.size() && v[name.size()] == L'=' &&
                   CompareStringOrdinal(v.data(), static_cast<int>(name.size()), name.data(),
                                        static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
        });
        vars.push_back(name + L"=" + value);
    }
    std::wstring out;
    for (const auto& v : vars) out += v + L'\0';
    out += L'\0';
    return out;
}

// The running processes whose image is `image` (a companion and its watcher share one).
inline std::vector<DWORD> processesOf(const std::filesystem::path& image) {
    std::vector<DWORD> pids;
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{sizeof entry};
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        wchar_t path[MAX_PATH * 2];
        DWORD size = DWORD(std::size(path));
        if (process && QueryFullProcessImageNameW(process.get(), 0, path, &size) && _wcsicmp(path, image.c_str()) == 0)
            pids.push_back(entry.th32ProcessID);
    }
    return pids;
}

// Ends the processes of the program's own image that `pid` started: a companion's watcher, which
// would otherwise take the companion's kill for a crash and start a new one.
inline void endWatchersOf(DWORD pid) {
    std::wstring image;
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{sizeof entry};
    std::vector<std::pair<DWORD, std::wstring>> started;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == pid) image = entry.szExeFile;
        if (entry.th32ParentProcessID == pid) started.emplace_back(entry.th32ProcessID, entry.szExeFile);
    }
    for (const auto& [child, name] : started) {
        if (image.empty() || _wcsicmp(name.c_str(), image.c_str()) != 0) continue;
        win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child));
        if (process && TerminateProcess(process.get(), 99)) WaitForSingleObject(process.get(), 10000);
    }
}

// A started process; killed when this object ends unless it has ended already.
class Process {
public:
    struct Options {
        std::vector<std::pair<std::wstring, std::wstring>> env;
        // Standard output and error go to this file (appended); with `lines`, standard output is
        // read line by line instead and standard input is a pipe for send().
        std::filesystem::path log;
        bool lines = false;
        // Without `lines`: standard input is read from this file.
        std::filesystem::path input;
    };

    static std::unique_ptr<Process> start(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                                          const Options& options) {
        auto p = std::unique_ptr<Process>(new Process());
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        win::UniqueHandle logFile, childOut, childIn;
        if (!options.input.empty()) {
            childIn.reset(CreateFileW(options.input.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!childIn) return nullptr;
        }
        if (!options.log.empty()) {
            logFile.reset(CreateFileW(options.log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!logFile) return nullptr;
        }
        if (options.lines) {
            HANDLE r = nullptr, w = nullptr;
            if (!CreatePipe(&r, &w, &inherit, 0)) return nullptr;
            p->out_.reset(r);
            childOut.reset(w);
            SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
            if (!CreatePipe(&r, &w, &inherit, 0)) return nullptr;
            childIn.reset(r);
            p->in_.reset(w);
            SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = childIn ? childIn.get() : GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = childOut ? childOut.get() : (logFile ? logFile.get() : GetStdHandle(STD_OUTPUT_HANDLE));
        si.hStdError = logFile ? logFile.get() : GetStdHandle(STD_ERROR_HANDLE);
        std::wstring line = win::windowsCommandLine(program.wstring(), args);
        std::wstring env = environmentWith(options.env);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi))
            return nullptr;
        CloseHandle(pi.hThread);
        p->process_.reset(pi.hProcess);
        p->pid_ = pi.dwProcessId;
        if (options.lines) p->reader_ = std::thread([raw = p.get()] { raw->readLines(); });
        return p;
    }

    ~Process() {
        kill();
        in_.reset();
        if (reader_.joinable()) reader_.join();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    DWORD pid() const { return pid_; }

    // The exit status, or nothing when the process is still running after `limit`.
    std::optional<DWORD> wait(std::chrono::milliseconds limit) {
        if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_.get(), &code);
        return code;
    }
    void kill() {
        if (process_ && WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
            endWatchersOf(pid_);
            TerminateProcess(process_.get(), 99);
            WaitForSingleObject(process_.get(), 10000);
        }
    }

    // Writes one line to the process's standard input.
    bool send(const std::string& line) {
        std::string bytes = line + "\n";
        DWORD n = 0;
        return in_ && WriteFile(in_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
               n == bytes.size();
    }
    // The next line of standard output (without its line break), waiting at most `limit`.
    std::optional<std::string> nextLine(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return !lines_.empty() || ended_; }) || lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    Process() = default;
    void readLines() {
        std::string pending;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(out_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
            pending.append(buf, n);
            for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
                std::lock_guard lock(mu_);
                lines_.push_back(pending.substr(0, eol));
                pending.erase(0, eol + 1);
                cv_.notify_all();
            }
        }
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    win::UniqueHandle process_, in_, out_;
    DWORD pid_ = 0;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

}  // namespace tolvera::wintest
