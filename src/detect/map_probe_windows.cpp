#include "detect/map_probe_windows.hpp"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "detect/map_probe.hpp"
#include "platform/win32.hpp"

namespace tolvera {
namespace win {

// What a worker and its caller share; whichever lets go last frees it. The caller hands over a
// query by setting `ready`; the worker answers and sets `done`, then waits for the next one, or
// ends once `ended` is set.
struct PathWorker {
    UniqueHandle ready{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    UniqueHandle done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::function<std::optional<std::wstring>()> query;
    std::optional<std::wstring> answer;
    std::atomic<bool> ended{false};
};

namespace {

constexpr std::uint32_t kSnapshotHead = 16;
constexpr std::uint32_t kSnapshotEntry = 40;
// Information classes missing from the MinGW headers: the process's handle table and the
// system's extended handle table.
constexpr int kProcessHandleTable = 51;
constexpr int kSystemExtendedHandleInformation = 64;
constexpr DWORD kProbeAccess = PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE;  // 0x0440
constexpr DWORD kPathBufferUnits = 32768;

std::uint64_t readU64(std::span<const std::byte> buffer, std::size_t offset) {
    std::uint64_t v = 0;
    std::memcpy(&v, buffer.data() + offset, sizeof v);  // the table is little-endian, as is x86-64
    return v;
}

bool tooSmall(std::uint32_t status) { return status == kStatusInfoLengthMismatch || status == kStatusBufferTooSmall; }

std::string statusText(const char* what, std::uint32_t status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    return std::string(what) + " failed (status " + hex + ")";
}

std::uint32_t systemFinalPath(void* handle, wchar_t* buffer, std::uint32_t units) {
    return GetFinalPathNameByHandleW(static_cast<HANDLE>(handle), buffer, units, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}

std::mutex finalPathMu;
FinalPathCall finalPathCall = systemFinalPath;

FinalPathCall currentFinalPathCall() {
    std::lock_guard lock(finalPathMu);
    return finalPathCall;
}

void* systemOpenProcess(std::uint32_t pid, std::uint32_t* error) {
    HANDLE h = OpenProcess(kProbeAccess, FALSE, pid);
    *error = h ? 0 : GetLastError();
    return h;
}

OpenProcessCall openProcessCall = systemOpenProcess;  // guarded by finalPathMu too

OpenProcessCall currentOpenProcessCall() {
    std::lock_guard lock(finalPathMu);
    return openProcessCall;
}

DWORD WINAPI runPathWorker(void* param) {
    std::unique_ptr<std::shared_ptr<PathWorker>> held(static_cast<std::shared_ptr<PathWorker>*>(param));
    PathWorker& w = **held;
    for (;;) {
        WaitForSingleObject(w.ready.get(), INFINITE);
        if (w.ended.load()) return 0;
        w.answer = w.query();
        w.query = nullptr;
        SetEvent(w.done.get());
    }
}

}  // namespace

void setFinalPathCallForTesting(FinalPathCall call) {
    std::lock_guard lock(finalPathMu);
    finalPathCall = call ? std::move(call) : FinalPathCall(systemFinalPath);
}

void setOpenProcessCallForTesting(OpenProcessCall call) {
    std::lock_guard lock(finalPathMu);
    openProcessCall = call ? std::move(call) : OpenProcessCall(systemOpenProcess);
}

PathQueries::~PathQueries() { letGo(); }

void PathQueries::letGo() {
    if (!worker_) return;
    worker_->ended.store(true);
    SetEvent(worker_->ready.get());  // an idle worker ends now, a blocked one once its query returns
    worker_.reset();
}

std::optional<std::wstring> PathQueries::run(std::function<std::optional<std::wstring>()> query,
                                             std::chrono::milliseconds limit) {
    if (!worker_) {
        auto w = std::make_shared<PathWorker>();
        if (!w->ready || !w->done) return std::nullopt;
        auto* param = new std::shared_ptr<PathWorker>(w);
        UniqueHandle thread(CreateThread(nullptr, 0, runPathWorker, param, 0, nullptr));
        if (!thread) {
            delete param;
            return std::nullopt;
        }
        worker_ = std::move(w);
    }
    PathWorker& w = *worker_;
    w.query = std::move(query);
    SetEvent(w.ready.get());
    if (WaitForSingleObject(w.done.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        letGo();  // the next query gets a worker of its own
        return std::nullopt;
    }
    return std::move(w.answer);
}

SnapshotRead readHandleSnapshot(const SnapshotQuery& query) {
    SnapshotRead read;
    for (std::uint32_t size = kFirstSnapshotSize; size <= kLastSnapshotSize; size *= 2) {
        read.buffer.assign(size, std::byte{0});
        read.length = 0;
        read.status = query(read.buffer.data(), size, &read.length);
        if (!tooSmall(read.status)) break;
    }
    if (read.status != 0) {
        read.buffer = {};
        read.length = 0;
    }
    return read;
}

Result<std::vector<std::uint64_t>> snapshotHandleValues(SnapshotTable table, std::span<const std::byte> buffer,
                                                        std::uint32_t length, std::uint32_t pid) {
    if (length < kSnapshotHead || length > buffer.size()) return fail(kInvalidHandleSnapshot);
    std::uint64_t count = readU64(buffer, 0);
    if (count > (length - kSnapshotHead) / kSnapshotEntry) return fail(kInvalidHandleCount);
    std::vector<std::uint64_t> values;
    values.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::size_t entry = kSnapshotHead + static_cast<std::size_t>(i) * kSnapshotEntry;
        if (table == SnapshotTable::Process) {
            values.push_back(readU64(buffer, entry));
        } else if (readU64(buffer, entry + 8) == pid) {
            values.push_back(readU64(buffer, entry + 16));
        }
    }
    return values;
}

Result<std::vector<std::uint64_t>> processHandleValues(const SnapshotQuery& processTable,
                                                       const SnapshotQuery& systemTable, std::uint32_t pid) {
    auto table = SnapshotTable::Process;
    SnapshotRead read = readHandleSnapshot(processTable);
    if (read.status == kStatusInvalidInfoClass || read.status == kStatusNotImplemented) {
        table = SnapshotTable::System;
        read = readHandleSnapshot(systemTable);
    }
    if (read.status != 0) return fail(statusText("handle snapshot", read.status));
    return snapshotHandleValues(table, read.buffer, read.length, pid);
}

}  // namespace win

Result<std::vector<std::string>> openMapFiles(std::uint32_t pid) {
    std::uint32_t openError = 0;
    win::UniqueHandle process(static_cast<HANDLE>(win::currentOpenProcessCall()(pid, &openError)));
    if (!process) {
        if (openError == ERROR_ACCESS_DENIED) return fail(kGameNotReadable);
        SetLastError(openError);
        return fail(win::lastErrorText("open process"));
    }

    auto processTable = [&](void* buffer, std::uint32_t size, std::uint32_t* length) {
        ULONG returned = 0;
        NTSTATUS st = NtQueryInformationProcess(process.get(), static_cast<PROCESSINFOCLASS>(win::kProcessHandleTable),
                                                buffer, size, &returned);
        *length = returned;
        return static_cast<std::uint32_t>(st);
    };
    auto systemTable = [](void* buffer, std::uint32_t size, std::uint32_t* length) {
        ULONG returned = 0;
        NTSTATUS st = NtQuerySystemInformation(
            static_cast<SYSTEM_INFORMATION_CLASS>(win::kSystemExtendedHandleInformation), buffer, size, &returned);
        *length = returned;
        return static_cast<std::uint32_t>(st);
    };
    auto values = win::processHandleValues(processTable, systemTable, pid);
    if (!values) return std::unexpected(values.error());

    MapPathList list;
    const auto finalPath = win::currentFinalPathCall();
    win::PathQueries queries;
    for (std::uint64_t value : *values) {
        HANDLE raw = nullptr;
        if (!DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                             GetCurrentProcess(), &raw, 0, FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        // Shared with the path query's worker, which may outlive this loop when its query blocks.
        auto dup = std::make_shared<win::UniqueHandle>(raw);
        // Only disk files get a path query; pipes and other objects are dropped here.
        if (GetFileType(dup->get()) != FILE_TYPE_DISK) continue;
        auto path = queries.run(
            [dup, finalPath]() -> std::optional<std::wstring> {
                std::wstring buffer(win::kPathBufferUnits, L'\0');
                std::uint32_t n = finalPath(dup->get(), buffer.data(), win::kPathBufferUnits);
                if (n < 1 || n > win::kPathBufferUnits - 1) return std::nullopt;
                buffer.resize(n);
                return buffer;
            },
            win::kPathQueryLimit);
        if (path) list.add(stripLongPathPrefix(win::toUtf8(*path)));
    }
    return list.take();
}

}  // namespace tolvera
