/*
 * Carries a crash from the dying process to a watcher process, and gives the watcher's side the
 * means to describe and dump it. installCrashHandOff stores the link and the prefix and sets the
 * handlers; on a fault the filter writes one text line with the thread id and the address of its
 * exception pointers, then sleeps so that this memory stays readable. The receiving functions
 * parse that line, read the exception record out of the still living process and write a minidump.
 * A hand-off's address therefore means something only inside the crashed process, and only until
 * it ends.
 */
#include "platform/crash_dump_windows.hpp"

#include <dbghelp.h>
#include <psapi.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <vector>

#include "platform/win32.hpp"

namespace tolvera::platform {
namespace {

// `digits` is a minimum width without the "0x": hex(5, 8) gives "0x00000005", hex(0x1A2B, 1) gives
// "0x1A2B".
std::string hex(std::uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// A partial read counts as a failure. Pointers inside the copied value still refer to the other
// process and need a read of their own.
template <class T>
bool readFrom(HANDLE process, std::uint64_t address, T& out) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)), &out, sizeof out,
                             &got) &&
           got == sizeof out;
}

// The module of `process` that holds `address`: its file name and its load address.
std::optional<std::pair<std::string, std::uint64_t>> moduleAt(HANDLE process, std::uint64_t address) {
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    // `needed` is in bytes and may exceed what was offered: 300 modules of 8 bytes need 2400
    // against 2048, so the list grows to 300 and is asked for again, as more may have loaded
    // meanwhile.
    for (;;) {
        DWORD size = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModulesEx(process, modules.data(), size, &needed, LIST_MODULES_ALL)) return std::nullopt;
        if (needed <= size) break;
        modules.resize(needed / sizeof(HMODULE));
    }
    modules.resize(needed / sizeof(HMODULE));
    for (HMODULE m : modules) {
        MODULEINFO info{};
        if (!K32GetModuleInformation(process, m, &info, sizeof info)) continue;
        auto base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
        // Testing the lower bound first keeps the unsigned subtraction from wrapping. The end is
        // exclusive: base 0x1000 with size 0x200 holds 0x11FF but not 0x1200.
        if (address < base || address - base >= info.SizeOfImage) continue;
        wchar_t name[MAX_PATH];
        DWORD n = K32GetModuleBaseNameW(process, m, name, MAX_PATH);
        if (n == 0) return std::nullopt;
        return std::pair{win::toUtf8(std::wstring_view(name, n)), std::uint64_t(base)};
    }
    return std::nullopt;
}

// The companion's end of the link to its watcher and the line's prefix, for the exception filter.
std::atomic<HANDLE> watcherLink{nullptr};
// Set by the first faulting thread and never cleared, so at most one line goes to the watcher.
std::atomic<bool> handingOff{false};
// Fixed storage lets the filter read the prefix without using a heap the fault may have damaged.
char reportPrefix[32];
std::size_t reportPrefixLength = 0;

// Terminate, a pure virtual call and an invalid C runtime argument end the process through the
// exception filter too, so that they get a record and a dump like any fault.
constexpr DWORD kFatalAppExit = 0x40000015;  // STATUS_FATAL_APP_EXIT, what an abort is known by

[[noreturn]] void raiseFatal() {
    RaiseException(kFatalAppExit, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    std::abort();
}

LONG WINAPI handOffFilter(EXCEPTION_POINTERS* pointers) {
    HANDLE link = watcherLink.load();
    if (!link) return EXCEPTION_CONTINUE_SEARCH;
    // A second thread faulting while the first is handed off waits for the same end.
    if (handingOff.exchange(true)) {
        Sleep(kDumpWaitMilliseconds);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    // Room for the longest line: 32 prefix bytes, 10 decimal digits, a space, 16 hex digits and
    // the newline make 60.
    char line[96];
    std::size_t n = formatCrashHandOff(std::string_view(reportPrefix, reportPrefixLength),
                                       {GetCurrentThreadId(), reinterpret_cast<std::uintptr_t>(pointers)}, line);
    DWORD written = 0;
    if (n == 0 || !WriteFile(link, line, DWORD(n), &written, nullptr) || written != n) return EXCEPTION_CONTINUE_SEARCH;
    // The watcher writes the dump and ends this process; this is only the bound.
    Sleep(kDumpWaitMilliseconds);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// Returns the length written, without a terminating null, or 0 when the line does not fit. Prefix
// "P ", thread 4660 and pointers 0x1F00 give "P 4660 1f00" and a newline, 12 bytes.
std::size_t formatCrashHandOff(std::string_view prefix, const CrashHandOff& handOff, std::span<char> out) {
    if (out.size() < prefix.size()) return 0;
    char* at = std::copy(prefix.begin(), prefix.end(), out.data());
    char* end = out.data() + out.size();
    auto r = std::to_chars(at, end, handOff.thread);
    if (r.ec != std::errc{} || r.ptr == end) return 0;
    *r.ptr++ = ' ';
    r = std::to_chars(r.ptr, end, handOff.pointers, 16);
    if (r.ec != std::errc{} || r.ptr == end) return 0;
    *r.ptr++ = '\n';
    return std::size_t(r.ptr - out.data());
}

// Expects the line with prefix and newline already removed: "4660 1f00" gives thread 4660 and
// pointers 0x1F00. Trailing characters or a zero address reject the whole report.
std::optional<CrashHandOff> parseCrashHandOff(std::string_view report) {
    CrashHandOff handOff;
    const char* end = report.data() + report.size();
    auto r = std::from_chars(report.data(), end, handOff.thread);
    if (r.ec != std::errc{} || r.ptr == end || *r.ptr != ' ') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, handOff.pointers, 16);
    if (r.ec != std::errc{} || r.ptr != end || handOff.pointers == 0) return std::nullopt;
    return handOff;
}

Result<ExceptionFacts> readExceptionFacts(HANDLE process, const CrashHandOff& handOff) {
    EXCEPTION_POINTERS pointers{};
    EXCEPTION_RECORD record{};
    // Two hops: the pointers structure first, then the record it points to, both in the other
    // process.
    if (!readFrom(process, handOff.pointers, pointers) ||
        !readFrom(process, reinterpret_cast<std::uintptr_t>(pointers.ExceptionRecord), record))
        return fail(win::lastErrorText("cannot read the exception"));
    ExceptionFacts facts;
    auto address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    facts.code = hex(record.ExceptionCode, 8);
    facts.address = hex(address, 16);
    // An address outside every module, such as a jump to a wild pointer, is no error: module and
    // offset are just left unset.
    if (auto module = moduleAt(process, address)) {
        facts.module = module->first;
        // The offset stays comparable between runs that load the module elsewhere: address
        // 0x7FF600001A2B in a module at 0x7FF600000000 gives "0x1A2B".
        facts.offset = hex(address - module->second, 1);
    }
    return facts;
}

Status writeCrashDump(HANDLE process, const CrashHandOff& handOff, const std::filesystem::path& file) {
    // The search is limited to the system directory, so a dbghelp.dll beside the program is not
    // picked up.
    HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dbghelp) return fail(win::lastErrorText("cannot load dbghelp.dll"));
    using WriteDump = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                    PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    auto writeDump =
        reinterpret_cast<WriteDump>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
    if (!writeDump) return fail(win::lastErrorText("dbghelp.dll has no MiniDumpWriteDump"));
    win::UniqueHandle out(
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return fail(win::lastErrorText("cannot create the dump file"));
    // The pointers are the dying process's own: the dump writer reads them from there.
    MINIDUMP_EXCEPTION_INFORMATION exception{handOff.thread,
                                             reinterpret_cast<PEXCEPTION_POINTERS>(std::uintptr_t(handOff.pointers)), TRUE};
    if (!writeDump(process, GetProcessId(process), out.get(), MiniDumpNormal, &exception, nullptr, nullptr)) {
        // The error text is taken first because closing and deleting may overwrite the last error.
        // The file was opened without sharing, so it must be closed before it can be deleted.
        std::string reason = win::lastErrorText("cannot write the dump");
        out.reset();
        DeleteFileW(file.c_str());
        return fail(reason);
    }
    if (!FlushFileBuffers(out.get())) return fail(win::lastErrorText("cannot write the dump"));
    return {};
}

void installCrashHandOff(HANDLE watcher, std::string_view prefix) {
    // The first link stands: a later call, or one without a watcher, changes nothing.
    if (watcherLink.load() || !watcher) return;
    reportPrefixLength = std::min(prefix.size(), sizeof reportPrefix);
    std::copy_n(prefix.begin(), reportPrefixLength, reportPrefix);
    // Stored after the prefix, since the filter takes a non-null link to mean that the prefix is
    // complete.
    watcherLink = watcher;
    SetUnhandledExceptionFilter(handOffFilter);
    std::set_terminate([] { raiseFatal(); });
    _set_purecall_handler([] { raiseFatal(); });
    _set_invalid_parameter_handler([](const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) { raiseFatal(); });
}

}  // namespace tolvera::platform
