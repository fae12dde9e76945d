#include "platform/crash_watch.hpp"

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/crash_dump_windows.hpp"
#include "platform/win32.hpp"

namespace tolvera::platform {
namespace {

// The argument startWatcher() adds: the value of the companion's process handle, which the watcher
// inherits (a process number could be taken by another process once the companion is gone).
constexpr std::string_view kWatchedProcessArgument = "--watched-process=";

// One write to a pipe of at most this many bytes reaches the reader whole, whichever thread writes.
constexpr std::size_t kLineMax = 512;

// How long the watcher waits for a process whose pipe has closed to be gone: the pipe closes as the
// process ends, so this is only a bound.
constexpr DWORD kEndWaitMilliseconds = 10'000;

// How long a companion that ends waits for its watcher to end after it: a watcher told of an end
// on purpose ends as soon as the pipe closes.
constexpr DWORD kWatcherEndWaitMilliseconds = 5'000;

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The watcher this process started (SYNCHRONIZE only), waited for as this process ends.
HANDLE startedWatcher = nullptr;

Result<std::vector<std::wstring>> wideArguments(const std::vector<std::string>& args) {
    std::vector<std::wstring> wide;
    for (const auto& a : args) {
        auto w = win::toWide(a);
        if (!w) return std::unexpected(w.error());
        wide.push_back(std::move(*w));
    }
    return wide;
}

// An exit code as the record names a cause: an exception's status as the exception code is named,
// any other code as itself.
std::string exitCause(DWORD code) {
    char text[24];
    if (code >= 0x80000000u) {
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    } else {
        std::snprintf(text, sizeof text, "exit %lu", static_cast<unsigned long>(code));
    }
    return text;
}

}  // namespace

WatcherLink::~WatcherLink() {
    if (handle_ == -1) return;
    CloseHandle(handleOf(handle_));
    // The companion's link goes as its process ends: the watcher, which holds the program's file
    // as its image, ends first, so that whoever waits for the companion's end (a quit launch, the
    // set-up, the uninstaller, the update's helper) finds the file free. After a quit that is at
    // once; after an end without one the watcher waits for this process, and the bound ends the
    // wait.
    if (startedWatcher) WaitForSingleObject(startedWatcher, kWatcherEndWaitMilliseconds);
}

WatcherLink::WatcherLink(WatcherLink&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

WatcherLink& WatcherLink::operator=(WatcherLink&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(handleOf(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

void WatcherLink::writeLine(std::string_view line) const {
    if (handle_ == -1) return;
    char buffer[kLineMax];
    std::size_t n = std::min(line.size(), sizeof buffer - 1);
    std::memcpy(buffer, line.data(), n);
    buffer[n++] = '\n';
    DWORD written = 0;
    WriteFile(handleOf(handle_), buffer, static_cast<DWORD>(n), &written, nullptr);
}

Result<WatcherLink> startWatcher(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return fail(win::lastErrorText("cannot make the watcher's pipe"));
    win::UniqueHandle reader(readEnd);
    WatcherLink link(reinterpret_cast<std::intptr_t>(writeEnd));
    // The companion's own process, with only the rights the watcher needs (Windows checks them;
    // Wine grants whatever is asked).
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, kWatchedProcessAccess,
                         TRUE, 0))
        return fail(win::lastErrorText("cannot share the companion's process"));
    win::UniqueHandle watched(self);
    // The write end is never inheritable: no other child (a probe copy, the browser, the web
    // view's processes) may hold the pipe open past the companion's end. The watcher's two are
    // inheritable, and passed by name in the handle list, so that only the watcher gets them.
    if (!SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return fail(win::lastErrorText("cannot hand the watcher its pipe"));

    auto wideArgs = wideArguments(args);
    if (!wideArgs) return std::unexpected(wideArgs.error());
    wideArgs->push_back(std::wstring(kWatchedProcessArgument.begin(), kWatchedProcessArgument.end()) +
                        std::to_wstring(reinterpret_cast<std::uintptr_t>(watched.get())));
    std::wstring commandLine = win::windowsCommandLine(exe.wstring(), *wideArgs);

    HANDLE inherited[] = {reader.get(), watched.get()};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<std::byte> attrBuffer(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
        return fail(win::lastErrorText("cannot start the watcher"));
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attrGuard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        return fail(win::lastErrorText("cannot start the watcher"));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = reader.get();
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // A process group of its own: a console's Ctrl+C that ends a headless companion leaves the
    // watcher to see the end.
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &si.StartupInfo, &pi))
        return fail(win::lastErrorText("cannot start the watcher"));
    CloseHandle(pi.hThread);
    if (startedWatcher) CloseHandle(startedWatcher);
    startedWatcher = pi.hProcess;
    return link;
}

void installCrashReporter(const WatcherLink& link, std::string_view reportPrefix) {
    if (!link.linked()) return;
    installCrashHandOff(handleOf(link.handle()), reportPrefix);
}

struct CompanionWatch::State {
    win::UniqueHandle process;
    HANDLE input = nullptr;
};

CompanionWatch::CompanionWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
CompanionWatch::CompanionWatch(CompanionWatch&&) noexcept = default;
CompanionWatch& CompanionWatch::operator=(CompanionWatch&&) noexcept = default;
CompanionWatch::~CompanionWatch() = default;

Result<CompanionWatch> CompanionWatch::attach(const std::vector<std::string>& args) {
    auto named = std::ranges::find_if(args, [](const std::string& a) { return a.starts_with(kWatchedProcessArgument); });
    if (named == args.end()) return fail("no companion process to watch");
    std::string_view value = std::string_view(*named).substr(kWatchedProcessArgument.size());
    std::uintptr_t number = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), number);
    if (r.ec != std::errc{} || r.ptr != value.data() + value.size() || number == 0)
        return fail("no companion process to watch");
    auto state = std::make_unique<State>();
    state->process.reset(reinterpret_cast<HANDLE>(number));
    // Not a process handle of this process's own (started by hand with a made-up number): refused.
    if (GetProcessId(state->process.get()) == 0) {
        state->process.release();
        return fail("no companion process to watch");
    }
    // The inherited handle is this process's alone from here on: the companion it starts again
    // gets none of it.
    SetHandleInformation(state->process.get(), HANDLE_FLAG_INHERIT, 0);
    state->input = GetStdHandle(STD_INPUT_HANDLE);
    if (state->input) SetHandleInformation(state->input, HANDLE_FLAG_INHERIT, 0);
    return CompanionWatch(std::move(state));
}

std::size_t CompanionWatch::readInput(char* into, std::size_t size) {
    DWORD n = 0;
    if (!state_->input || !ReadFile(state_->input, into, static_cast<DWORD>(size), &n, nullptr)) return 0;
    return n;
}

namespace {

// The cause an ended process's exit code tells, once it has ended within `limit`.
CrashDetails exitDetails(HANDLE process, DWORD limit) {
    DWORD code = 0;
    if (WaitForSingleObject(process, limit) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) return {};
    return CrashDetails{.cause = exitCause(code)};
}

}  // namespace

CrashDetails CompanionWatch::reportedEnd(std::string_view report, const std::filesystem::path& crashFolder,
                                         std::string_view dumpStem) {
    HANDLE process = state_->process.get();
    // A report that cannot be read: the process ends by itself once its filter stops waiting.
    auto handOff = parseCrashHandOff(report);
    if (!handOff) return exitDetails(process, kDumpWaitMilliseconds + kEndWaitMilliseconds);
    auto facts = readExceptionFacts(process, *handOff);
    if (!facts) return exitDetails(process, kDumpWaitMilliseconds + kEndWaitMilliseconds);
    CrashDetails details{.cause = facts->code, .address = facts->address, .module = facts->module,
                         .offset = facts->offset};
    std::wstring stem = win::toWide(dumpStem).value_or(L"crash");
    std::filesystem::path dump = crashFolder / (stem + L".dmp");
    if (writeCrashDump(process, *handOff, dump)) details.dumpFile = win::toUtf8(dump.filename().wstring());
    // The dying process waits in its exception filter for this: it ends with its exception's code.
    DWORD code = 0;
    std::from_chars(facts->code.data() + 2, facts->code.data() + facts->code.size(), code, 16);
    TerminateProcess(process, code);
    WaitForSingleObject(process, kEndWaitMilliseconds);
    return details;
}

CrashDetails CompanionWatch::unreportedEnd() { return exitDetails(state_->process.get(), kEndWaitMilliseconds); }

Status startDetached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    auto wideArgs = wideArguments(args);
    if (!wideArgs) return std::unexpected(wideArgs.error());
    std::wstring commandLine = win::windowsCommandLine(exe.wstring(), *wideArgs);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Out of any job the watcher is in (one that ends its processes with it would end the new
    // companion too), where the job allows it; in it otherwise.
    constexpr DWORD kFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                  kFlags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
    if (!started && GetLastError() == ERROR_ACCESS_DENIED)
        started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, kFlags, nullptr, nullptr, &si,
                                 &pi);
    if (!started) return fail(win::lastErrorText("cannot start the companion"));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

}  // namespace tolvera::platform
