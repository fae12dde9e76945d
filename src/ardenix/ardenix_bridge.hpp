#pragma once

// The Ardenix bridge: the code-save map's request lines and replay guard, its answer scripts,
// and the loop that serves its folder.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "bridge/bridge_loop.hpp"
#include "bridge/bridge_session.hpp"

namespace tolvera {

// Request files.
inline constexpr std::size_t kArdenixRequestLimit = 16'384;
inline constexpr const char* kArdenixTooLarge = "request too large";
inline constexpr const char* kArdenixInvalidHeader = "invalid header";
inline constexpr const char* kArdenixInvalidRequest = "invalid request";

// Code lists.
inline constexpr std::size_t kArdenixMaxCodes = 30;
inline constexpr std::size_t kArdenixMaxCodeBytes = 127;

// Replay guard.
inline constexpr std::size_t kArdenixSeenLimit = 8'192;
inline constexpr const char* kArdenixChangedContent = "동일 요청 번호의 내용이 변경되어 차단했습니다";
inline constexpr const char* kArdenixGuardFull =
    "요청 보호 기록이 가득 찼습니다. 게임 종료 후 보조프로그램을 다시 실행하세요";

// One parsed request file.
struct ardenixRequest {
    std::string nonce;  // nine digits
    std::string op;     // an operation's letter (ardenix_operations.hpp)
    std::string playerName;
    std::int64_t slot = 0;
    std::int64_t level = 0;
    std::vector<std::string> codes;
    bool operator==(const ardenixRequest&) const = default;
};

// Parses the bytes of one claimed request file. Errors: "request too large", "invalid header",
// "invalid request".
Result<ardenixRequest> parseArdenixRequest(std::string_view bytes);

// 1 to 30 codes, each 1 to 127 bytes of the build's code alphabet.
bool validArdenixCodes(const std::vector<std::string>& codes);

// The number of the first acknowledgement line, when the bytes hold one and no request header.
std::optional<std::string> ardenixAcknowledgement(std::string_view bytes);

// Request numbers already executed and the digest of what they asked for. Owned by one loop.
class ardenixSeen {
public:
    // True when the request is new and may run; false for a repeat of an executed request; an
    // error (the changed-content or guard-full text) when it must be refused.
    Result<bool> accept(const std::string& nonce, const std::string& op, const std::string& playerName,
                        std::int64_t slot, std::int64_t level, const std::vector<std::string>& codes);
    std::size_t size() const { return seen_.size(); }

private:
    std::unordered_map<std::string, Sha256Digest> seen_;
};

// The service's answers.
struct ardenixSlot {
    std::int64_t Hero = 0;
    std::int64_t UpdatedAt = 0;  // seconds since the Unix epoch; 0: no time
    std::int64_t Slot = 0;
    std::int64_t Version = 0;
    std::int64_t Level = 0;
    std::string Name;
    bool operator==(const ardenixSlot&) const = default;
};

struct ardenixResponse {
    std::int64_t Version = 0;
    std::int64_t Level = 0;
    std::string Name;
    std::vector<std::string> Codes;
    std::vector<ardenixSlot> Slots;
    bool operator==(const ardenixResponse&) const = default;
};

void from_json(const nlohmann::json& j, ardenixSlot& v);
void from_json(const nlohmann::json& j, ardenixResponse& v);
void to_json(nlohmann::json& j, const ardenixSlot& v);
void to_json(nlohmann::json& j, const ardenixResponse& v);

// Answer scripts.
inline constexpr std::array<const char*, 32> kArdenixAbilities = {
    "Adef", "AHbz", "AHwe", "AHab", "AHmt", "AHtb", "AHtc", "AHbh", "AHav", "AHhb", "AHds",
    "AHre", "AHad", "AOwk", "AOcr", "AOmi", "AOww", "AOcl", "AOfs", "AOeq", "AOsf", "AOsh",
    "AOae", "AOre", "AOws", "AEer", "AEfn", "AEah", "AEtq", "AEbl", "AEim", "AEev"};
inline constexpr std::int64_t kArdenixMaxTime = 253'402'300'799;  // last second of 9999 (UTC)

inline constexpr const char* kArdenixInvalidNonce = "invalid nonce";
inline constexpr const char* kArdenixUnsafeHeader = "unsafe header";
inline constexpr const char* kArdenixInvalidOp = "invalid op";
inline constexpr const char* kArdenixInvalidCodes = "invalid codes";
inline constexpr const char* kArdenixInvalidSlot = "invalid slot";
inline constexpr const char* kArdenixInvalidSlotMetadata = "invalid slot metadata";
inline constexpr const char* kArdenixInvalidVersion = "invalid version";

// Protocol codes only this bridge answers with (the shared ones live beside the bridge session).
namespace code {
inline constexpr const char* kPlayerNameMismatch = "PLAYER_NAME_MISMATCH";
inline constexpr const char* kRefreshRequired = "REFRESH_REQUIRED";
}  // namespace code

// "YYYY-MM-DD hh:mm:ss" in KST (UTC+9, no daylight saving); empty for 0. The year has five digits
// past 9999.
std::string ardenixTimeText(std::int64_t updatedAt);

// The answer script for a request: a failure script when `failure` (a protocol code) is not empty,
// else the success script built from the answer. Errors: the texts above; nothing of a script is
// returned then.
Result<std::string> ardenixScript(std::string_view failure, const ardenixRequest& request,
                                  const ardenixResponse& answer);

// The loop.
inline constexpr const char* kArdenixFolderName = "TolveraArdenix141";
inline constexpr const char* kArdenixReleaseId = "ardenix-hardcore";
inline constexpr const char* kArdenixSlotsPath = "/v1/ardenix/slots";
inline constexpr const char* kArdenixStatusUnparsable = "아데닉스 요청 형식 오류";
inline constexpr const char* kArdenixStatusHandled = "아데닉스 서버 요청 처리: ";

inline constexpr std::chrono::milliseconds kArdenixPollPeriod{250};
inline constexpr std::chrono::seconds kArdenixRequestBudget{12};
// Unacknowledged answers are swept this long after they were formed (by Companion::bridgeClock).
inline constexpr std::chrono::seconds kArdenixAnswerLifetime{90};

class Companion;

// The code-save map's bridge: one loop that claims request files and answers them. Its session
// with the service, its replay guard and its bookkeeping belong to it alone; the companion it
// serves holds the state and the locks.
class ArdenixBridge {
public:
    // `pollPeriod`: the soak benchmark polls faster than the map needs.
    explicit ArdenixBridge(Companion& companion, Context::Clock::duration pollPeriod = kArdenixPollPeriod);

    // The loop: until the companion's lifetime context ends, a claim every poll period.
    void run();
    // Performs one accepted request; always returns the answer script for the map.
    std::string executeArdenix(const ardenixRequest& request);

    // Tests look at the session and arrange it.
    bridgeSession& session() { return session_; }

    ArdenixBridge(const ArdenixBridge&) = delete;
    ArdenixBridge& operator=(const ArdenixBridge&) = delete;

private:
    // The loop's part: one claimed request or acknowledgement.
    BridgeHandled handle(const std::filesystem::path& folder, const std::string& bytes);

    Companion& c_;
    bridgeSession session_;
    ardenixSeen guard_;
    BridgeLoop loop_;
};

// The Ardenix bridge loop as the supervision starts it: a bridge of its own at the map's poll
// period, until the companion's lifetime context ends.
void runArdenixBridge(Companion& companion);

}  // namespace tolvera
