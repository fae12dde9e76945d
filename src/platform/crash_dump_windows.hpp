#pragma once

// A crash on Windows is written down from outside the dying process: its exception filter only
// names the faulting thread and its exception to the watcher, and the watcher reads the rest from
// the dying process and writes the dump. Windows build only.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvera::platform {

// The access the watcher needs to the companion's process: to wait for its end, to read its
// exception and write its dump (the dump writer asks for query and read rights, and duplicates
// handles for the handle list), and to end it once the dump is written.
inline constexpr DWORD kWatchedProcessAccess = SYNCHRONIZE | PROCESS_QUERY_INFORMATION |
                                               PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
                                               PROCESS_DUP_HANDLE | PROCESS_TERMINATE;

// How long a dying process waits for its watcher to write the dump and end it; past this it ends
// by itself, without a dump.
inline constexpr DWORD kDumpWaitMilliseconds = 20'000;

// What the dying process tells its watcher: the faulting thread and where, in the dying process,
// its EXCEPTION_POINTERS lie.
struct CrashHandOff {
    DWORD thread = 0;
    std::uint64_t pointers = 0;
};

// The hand-off as one line (`prefix`, the thread in decimal, a space, the pointers in hex, a line
// break) written into `out` without the heap, as an exception filter must; the line's length, 0
// when `out` is too small.
std::size_t formatCrashHandOff(std::string_view prefix, const CrashHandOff& handOff, std::span<char> out);
// The hand-off a line's report (what follows the prefix, without the line break) carries, or
// nothing when it is not one.
std::optional<CrashHandOff> parseCrashHandOff(std::string_view report);

// What the watcher learns of the exception from the dying process's memory.
struct ExceptionFacts {
    std::string code;     // "0xC0000005"
    std::string address;  // where it happened, "0x00007FF6A1B2C3D4"
    std::string module;   // the file name of the module holding the address; empty when none does
    std::string offset;   // the address within that module, "0x1A2B"; empty when no module
};

// Reads the exception of `handOff` from `process` (opened with kWatchedProcessAccess).
Result<ExceptionFacts> readExceptionFacts(HANDLE process, const CrashHandOff& handOff);

// Writes a dump of `process`'s threads and their stacks (no heap: the process's memory holds the
// player's token) at the exception of `handOff` to `file`. The dump writer's library is loaded from
// the system's folder here, only when a dump is to be written.
Status writeCrashDump(HANDLE process, const CrashHandOff& handOff, const std::filesystem::path& file);

// Companion side: an unhandled exception on any thread (and std::terminate, a pure virtual call, an
// invalid C runtime argument) writes its hand-off with `prefix` to `watcher` and waits up to
// kDumpWaitMilliseconds for the watcher to end the process. `watcher` must stay open for the
// process's life; without a watcher the exception goes on to the system as before. Once per process.
void installCrashHandOff(HANDLE watcher, std::string_view prefix);

}  // namespace tolvera::platform
