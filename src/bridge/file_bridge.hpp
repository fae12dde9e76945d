#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/bridge_session.hpp"

// The slot-save map's bridge: its request line and the texts and limits of its loop.
namespace tolvera {

inline constexpr const char* kInvalidRequestSize = "invalid request size";
inline constexpr const char* kInvalidRequest = "invalid request";

inline constexpr const char* kBridgeFolderFailed = "보호 브리지 폴더를 만들지 못했습니다";
inline constexpr const char* kBridgeWaiting = "보호 브리지 대기 중";
inline constexpr const char* kBridgeHandledPrefix = "최근 요청 처리: ";

inline constexpr std::size_t kMaxRequestBytes = 4'096;
inline constexpr std::chrono::milliseconds kBridgePollPeriod{250};
inline constexpr std::chrono::seconds kBridgeRequestBudget{12};
inline constexpr std::chrono::seconds kAnswerLifetime{90};
inline constexpr std::chrono::seconds kPendingWriteLifetime{120};
inline constexpr std::size_t kMaxPendingWrites = 256;
inline constexpr std::int64_t kMaxMapNumber = 2147483647;

struct ParsedBridgeRequest {
    std::string id;    // nine digits
    std::string op;    // the operation word as written, e.g. SAVE12
    std::int64_t slot = 0;  // 0 for PING and SLOTS
    bool operator==(const ParsedBridgeRequest&) const = default;
};

// Finds the one request line (//TAO3|<nine-digit id>|<operation word>, on a line of its own that
// its line feed ends, not the end of the file) in a request file of 1 to 4,096 bytes.
Result<ParsedBridgeRequest> parseBridgeRequest(std::string_view bytes);

class Companion;

// The slot-save map's bridge: one loop that claims request files and answers them. Its session
// with the service and its bookkeeping belong to it alone; the companion it serves holds the state
// and the locks.
class FileBridge {
public:
    // `pollPeriod`: the soak benchmark polls faster than the map needs.
    explicit FileBridge(Companion& companion, Context::Clock::duration pollPeriod = kBridgePollPeriod);

    // The loop: until the companion's lifetime context ends, a claim every poll period (250 ms).
    void run();
    // Performs one request; always returns the status line for the map.
    std::string executeBridgeRequest(const std::string& id, const std::string& op, std::int64_t slot);

    // Tests look at the session and arrange it.
    bridgeSession& session() { return session_; }

private:
    Companion& c_;
    Context::Clock::duration pollPeriod_;
    bridgeSession session_;
    // (folder, request id) -> answer written there
    std::map<std::pair<std::filesystem::path, std::string>, Context::Clock::time_point> answered_;
};

}  // namespace tolvera
