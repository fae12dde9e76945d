#pragma once

// The parts of the Windows open-map probe that do not need a live process: the handle snapshot's
// buffer rule and layout checks, and the path rule for one handle. Windows build only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvera::win {

inline constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;
inline constexpr std::uint32_t kStatusInvalidInfoClass = 0xC0000003;
inline constexpr std::uint32_t kStatusInfoLengthMismatch = 0xC0000004;
inline constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;

inline constexpr const char* kInvalidHandleSnapshot = "invalid handle snapshot";
inline constexpr const char* kInvalidHandleCount = "invalid handle count";

// Snapshot buffers: 64 KiB, doubling, up to and including 16 MiB.
inline constexpr std::uint32_t kFirstSnapshotSize = 64u << 10;
inline constexpr std::uint32_t kLastSnapshotSize = 16u << 20;

// One call of a snapshot function: fills `buffer` (`size` bytes, zeroed) and its returned length
// and answers an NTSTATUS.
using SnapshotQuery = std::function<std::uint32_t(void* buffer, std::uint32_t size, std::uint32_t* returnedLength)>;

// Where a snapshot came from. Both tables have a 16-byte head (the number of handles first) and
// 40-byte entries; the process's own table (information class 51) has the handle value at the
// entry's start, the system's table (class 64, used where class 51 is unknown, as on Windows 7 and
// Wine) has the owning process number at 8 and the handle value at 16.
enum class SnapshotTable { Process, System };

struct SnapshotRead {
    std::uint32_t status = 0;  // 0 on success, else the failing status
    std::vector<std::byte> buffer;
    std::uint32_t length = 0;  // the returned length
};

// Calls `query` with each buffer size in turn until it succeeds or fails other than for size.
SnapshotRead readHandleSnapshot(const SnapshotQuery& query);

// The handle values of a successful snapshot, in table order; for the system table only those of
// process `pid`. Fails with kInvalidHandleSnapshot or kInvalidHandleCount when the returned length
// or the number of handles does not fit the buffer.
Result<std::vector<std::uint64_t>> snapshotHandleValues(SnapshotTable table, std::span<const std::byte> buffer,
                                                        std::uint32_t length, std::uint32_t pid);

// The handle values of process `pid`: the process's table, or the system's table when the
// process's table is not known to the system.
Result<std::vector<std::uint64_t>> processHandleValues(const SnapshotQuery& processTable,
                                                       const SnapshotQuery& systemTable, std::uint32_t pid);

// How long one handle's path query may take before that handle is skipped. The query waits for
// synchronous I/O pending on the handle (a blocked read or lock wait in the game), which may never
// end; a short limit per handle keeps the other maps within the probe's 4 seconds.
inline constexpr std::chrono::milliseconds kPathQueryLimit{500};

// Runs path queries one after another on one worker thread, waiting at most `limit` for each
// answer: a process start under Wine costs as much as a few thread starts, so a probe starts one
// worker, not one per handle. Nothing when a query failed to answer in time or no thread could be
// started. An overrun query's worker is left behind with whatever the query holds, and ends when
// the query returns or the process ends; the next query gets a new worker.
struct PathWorker;
class PathQueries {
public:
    PathQueries() = default;
    PathQueries(const PathQueries&) = delete;
    PathQueries& operator=(const PathQueries&) = delete;
    ~PathQueries();

    std::optional<std::wstring> run(std::function<std::optional<std::wstring>()> query, std::chrono::milliseconds limit);

private:
    void letGo();
    std::shared_ptr<PathWorker> worker_;  // the current worker's shared state, once started
};

// The call that asks a handle for its final path, as GetFinalPathNameByHandleW with flags 0 (the
// default); tests replace it to make chosen handles block.
using FinalPathCall = std::function<std::uint32_t(void* handle, wchar_t* buffer, std::uint32_t units)>;
void setFinalPathCallForTesting(FinalPathCall call);

// The call that opens the game's process with the probe's access, as OpenProcess: the handle, or
// nothing with `error` set. Tests replace it to be refused as by a game that runs with higher
// rights, which Wine never does.
using OpenProcessCall = std::function<void*(std::uint32_t pid, std::uint32_t* error)>;
void setOpenProcessCallForTesting(OpenProcessCall call);

}  // namespace tolvera::win
