#include "platform/win32.hpp"
#include "updater/updater_platform.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>

namespace tolvera::updater_platform {
namespace {

// Windows cannot replace a running image, so the helper runs from a copy beside it, named after
// the executable it replaces.
constexpr const wchar_t* kHelperSuffix = L".helper.exe";

Error winError(const std::string& what, DWORD err = GetLastError()) {
    return Error{what + ": " + win::errorText(err) + " (Windows error " + std::to_string(err) + ")"};
}

std::filesystem::path helperCopyFor(const std::filesystem::path& exe) {
    return exe.parent_path() / (L"." + exe.filename().wstring() + kHelperSuffix);
}

Status spawnDetached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    std::vector<std::wstring> wideArgs;
    for (const auto& a : args) {
        auto wide = win::toWide(a);
        if (!wide) return std::unexpected(wide.error());
        wideArgs.push_back(std::move(*wide));
    }
    std::wstring cmd = win::windowsCommandLine(exe.wstring(), wideArgs);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
        return std::unexpected(winError("cannot start " + platform::pathText(exe.filename())));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

std::uint64_t creationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

Result<std::filesystem::path> runningExecutable() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return std::unexpected(winError("cannot locate the executable"));
    buf.resize(n);
    return std::filesystem::path(buf);
}

Result<std::filesystem::path> helperTarget() {
    auto self = runningExecutable();
    if (!self) return self;
    std::wstring name = self->filename().wstring();
    const std::wstring suffix = kHelperSuffix;
    if (name.size() <= suffix.size() + 1 || name[0] != L'.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return fail("the helper runs only from its copy beside the program");
    }
    return self->parent_path() / name.substr(1, name.size() - 1 - suffix.size());
}

std::string thisPlatform() { return "windows"; }

std::string thisArchitecture() {
#if defined(_M_X64) || defined(__x86_64__)
    return "amd64";
#elif defined(_M_ARM64) || defined(__aarch64__)
    return "arm64";
#else
    return "386";
#endif
}

Result<OutputFile> OutputFile::createUnique(const std::filesystem::path& dir, const std::string& prefix) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto suffix = randomBytes(6);
        if (!suffix) return std::unexpected(suffix.error());
        auto name = platform::pathFromUtf8(prefix + hexLower(*suffix));
        if (!name) return std::unexpected(name.error());
        auto path = dir / *name;
        HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // The descriptor slot holds the handle; HANDLE values fit in an int on Windows.
            return OutputFile(static_cast<int>(reinterpret_cast<intptr_t>(h)), path);
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(winError("cannot create the staging file"));
    }
    return fail("cannot create the staging file");
}

static HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

WriteOutcome OutputFile::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) return {done, Error{"staging file closed"}};
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handleOf(fd_), bytes.data() + done, chunk, &written, nullptr)) {
            return {done, winError("cannot write the staging file")};
        }
        done += written;
    }
    return {done, std::nullopt};
}

Status OutputFile::finish(unsigned) {
    if (fd_ < 0) return fail("staging file closed");
    HANDLE h = handleOf(fd_);
    fd_ = -1;
    bool flushed = FlushFileBuffers(h);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!flushed) return std::unexpected(winError("cannot flush the staging file", err));
    return {};
}

void OutputFile::discard() {
    if (fd_ >= 0) CloseHandle(handleOf(fd_));
    fd_ = -1;
    if (!path_.empty()) DeleteFileW(path_.wstring().c_str());
    path_.clear();
    keep_ = false;
}

Result<unsigned> fileMode(const std::filesystem::path& p) {
    if (GetFileAttributesW(p.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(winError("cannot read " + platform::pathText(p.filename())));
    }
    return 0u;
}

Status syncDirectory(const std::filesystem::path&) { return {}; }

Status removeIfPresent(const std::filesystem::path& p, const platform::Patience& patience) {
    auto removed = platform::removeEntry(p, patience);
    if (removed || !platform::lookupEntry(p)) return {};
    return std::unexpected(Error{"cannot remove " + platform::pathText(p.filename()) + ": " + removed.error().text});
}

void removeLeftovers(const std::filesystem::path& exe) { (void)platform::removeEntry(helperCopyFor(exe)); }

Status startHelper(const std::filesystem::path& exe, const std::vector<std::string>& args, int& lifeline) {
    auto copy = helperCopyFor(exe);
    if (!CopyFileW(exe.wstring().c_str(), copy.wstring().c_str(), FALSE)) {
        return std::unexpected(winError("cannot prepare the update helper"));
    }
    // The copy takes the program's attributes; a read-only one could be neither removed at the
    // next start nor overwritten by the next update.
    SetFileAttributesW(copy.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    lifeline = -1;  // the helper watches this process itself
    return spawnDetached(copy, args);
}

StarterWait waitForStarter(std::optional<std::chrono::milliseconds> limit) {
    auto target = helperTarget();
    if (!target) return StarterWait::NoLifeline;
    DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return StarterWait::NoLifeline;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snap);
    if (parent == 0) return StarterWait::NoLifeline;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
    if (!h) return StarterWait::Ended;  // already gone
    // A process that started after this one only reuses the number of the one that started us.
    if (creationTime(h) > creationTime(GetCurrentProcess())) {
        CloseHandle(h);
        return StarterWait::Ended;
    }
    // Only this installation's program may start its helper.
    std::wstring image(32768, L'\0');
    DWORD len = static_cast<DWORD>(image.size());
    std::error_code ec;
    bool sameProgram = QueryFullProcessImageNameW(h, 0, image.data(), &len) &&
                       std::filesystem::equivalent(std::filesystem::path(image.substr(0, len)), *target, ec) && !ec;
    if (!sameProgram) {
        CloseHandle(h);
        return StarterWait::NoLifeline;
    }
    DWORD waited = WaitForSingleObject(h, limit ? static_cast<DWORD>(limit->count()) : INFINITE);
    CloseHandle(h);
    return waited == WAIT_OBJECT_0 ? StarterWait::Ended : StarterWait::TimedOut;
}

Status startProgram(const std::filesystem::path& exe) { return spawnDetached(exe, {}); }

void tellUser(const std::string& text) {
    MessageBoxW(nullptr, win::toWide(text).value_or(L"").c_str(), L"톨베라 리포지드", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace tolvera::updater_platform
