#pragma once

#include <cstdint>
#include <expected>
#include <deque>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"

// The bridge session both bridges open with the service, the protocol codes they answer the map
// with, and the mapping from HTTP status to code.
namespace tolvera {

class Companion;

// Protocol codes the bridges write into failure answers.
namespace code {
inline constexpr const char* kLoginOrUpdateRequired = "LOGIN_OR_UPDATE_REQUIRED";
inline constexpr const char* kGameNotRunning = "GAME_NOT_RUNNING";
inline constexpr const char* kOfficialMapRequired = "OFFICIAL_MAP_REQUIRED";
inline constexpr const char* kInvalidSlot = "INVALID_SLOT";
inline constexpr const char* kMapChanged = "MAP_CHANGED";
inline constexpr const char* kServerUnavailable = "SERVER_UNAVAILABLE";
inline constexpr const char* kSessionExpired = "SESSION_EXPIRED";
inline constexpr const char* kMapOrAccountRejected = "MAP_OR_ACCOUNT_REJECTED";
inline constexpr const char* kEmptySlot = "EMPTY_SLOT";
inline constexpr const char* kConflictOrLimit = "CONFLICT_OR_LIMIT";
inline constexpr const char* kInvalidSaveData = "INVALID_SAVE_DATA";
inline constexpr const char* kServerRejected = "SERVER_REJECTED";
inline constexpr const char* kInvalidServerResponse = "INVALID_SERVER_RESPONSE";
inline constexpr const char* kReloadRequired = "RELOAD_REQUIRED";
inline constexpr const char* kNonceReused = "NONCE_REUSED";
inline constexpr const char* kLocalFailure = "LOCAL_FAILURE";
}  // namespace code

// An error whose text is a protocol code.
struct bridgeFailure {
    std::string code;
    const std::string& text() const { return code; }
    bool operator==(const bridgeFailure&) const = default;
};

using BridgeOutcome = std::expected<void, bridgeFailure>;

// The protocol code for a status returned by `api` (0: no answer).
bridgeFailure bridgeError(std::int64_t status);

// One write of the file bridge that the map may repeat with the very same body.
struct bridgeWrite {
    std::string op;          // operation word with its slot, e.g. SAVE12
    nlohmann::json body;     // {"request_id": ..., "version": ...}, resent unchanged
    Context::Clock::time_point created;
    std::string answer;      // the last status line answered after a call; empty before one
};

// A write whose pending entry has lived out its time. The map may still repeat its id later (it
// did not see the answer): that repeat gets the same answer again, never a second execution with
// a new service request id, which could buy or save twice.
struct finishedWrite {
    std::string op;
    std::string answer;
};

// One bridge loop's session with the service and the write bookkeeping that goes with it. Owned
// by that loop alone.
struct bridgeSession {
    std::string sessionKey;    // account token, NUL, map hash, NUL, process id; empty: no session
    std::string sessionToken;  // issued by the service, 32 to 128 bytes; empty: no session
    std::map<std::int64_t, std::int64_t> slotVersions;
    std::map<std::string, bridgeWrite> pendingWrites;
    std::map<std::string, finishedWrite> finishedWrites;  // by request id, at most kMaxFinishedWrites
    std::deque<std::string> finishedOrder;                // their ids, oldest first
    bool reloadRequired = false;
};

inline constexpr std::size_t kMaxFinishedWrites = 1'024;

// Keeps a finished write, forgetting the oldest beyond kMaxFinishedWrites.
void rememberFinishedWrite(bridgeSession& session, const std::string& id, finishedWrite write);

// The gate every bridge request passes, and the bridge session it opens or reuses: signed in with
// the update gate open, one game running with the verified official map open, `slot` within the
// release's slots (0: none asked), the map's fresh hash still the verified one (else mapChanged).
BridgeOutcome ensureBridgeSession(Companion& companion, const ContextPtr& ctx, bridgeSession& session,
                                  std::int64_t slot);

inline constexpr std::size_t kMinSessionToken = 32;
inline constexpr std::size_t kMaxSessionToken = 128;

}  // namespace tolvera
