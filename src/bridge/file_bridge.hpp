#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/bridge_loop.hpp"
#include "bridge/bridge_session.hpp"
#include "bridge/file_bridge_request.hpp"

// The slot-save map's bridge: the texts and limits of its loop (its request: file_bridge_request.hpp).
namespace tolvera {

inline constexpr const char* kBridgeFolderFailed = "보호 브리지 폴더를 만들지 못했습니다";
inline constexpr const char* kBridgeHandledPrefix = "최근 요청 처리: ";

inline constexpr std::chrono::milliseconds kBridgePollPeriod{250};
inline constexpr std::chrono::seconds kBridgeRequestBudget{12};
inline constexpr std::chrono::seconds kAnswerLifetime{90};
inline constexpr std::chrono::seconds kPendingWriteLifetime{120};
inline constexpr std::size_t kMaxPendingWrites = 256;
inline constexpr std::int64_t kMaxMapNumber = 2147483647;

class Companion;

// The slot-save map's bridge: one loop that claims request files and answers them. Its session
// with the service and its bookkeeping belong to it alone; the companion it serves holds the state
// and the locks.
class FileBridge {
public:
    // `pollPeriod`: the soak benchmark polls faster than the map needs.
    explicit FileBridge(Companion& companion, Context::Clock::duration pollPeriod = kBridgePollPeriod);

    // The loop: until the companion's lifetime context ends, a claim every poll period.
    void run();
    // Performs one request; always returns the status line for the map.
    std::string executeBridgeRequest(const std::string& id, const std::string& op, std::int64_t slot);

    // Tests look at the session and arrange it.
    bridgeSession& session() { return session_; }

    FileBridge(const FileBridge&) = delete;
    FileBridge& operator=(const FileBridge&) = delete;

private:
    // The loop's part: one claimed request, and the end of each tick.
    BridgeHandled handle(const std::filesystem::path& folder, const std::string& bytes);
    // Pending writes past their lifetime become finished ones (those that were answered).
    void forgetOldWrites(Context::Clock::time_point now);

    Companion& c_;
    bridgeSession session_;
    BridgeLoop loop_;
};

// The file bridge loop as the supervision starts it: a bridge of its own at the map's poll period,
// until the companion's lifetime context ends.
void runFileBridge(Companion& companion);

// Tests: called on the file bridge's thread with each request's operation before it is performed
// (nullptr: none), so that a test build can plant a fault where the bridge runs.
using FileBridgeRequestHook = void (*)(std::string_view op);
void setFileBridgeRequestHookForTesting(FileBridgeRequestHook hook);

}  // namespace tolvera
