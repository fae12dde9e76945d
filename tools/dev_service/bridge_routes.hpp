#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dev_service.hpp"

namespace tolvera::dev {

// One slot of the file bridge's slot store. The dev service moves only the version and, on a
// purchase, the last value (a purchase counter); the game rules behind the values are the real
// service's business.
struct BridgeSlot {
    std::int64_t hero = 0;
    std::int64_t level = 0;
    std::int64_t version = 1;
    std::array<std::int64_t, 9> values{};
    bool operator==(const BridgeSlot&) const = default;
};

// Test hooks. A bridge session is granted only for a map hash made official here; every account
// starts with slots 1 to 3 at version 1 unless a test sets its slots first.
void addOfficialMapHash(DevService& svc, const std::string& sha256);
void setBridgeSlot(DevService& svc, const std::string& accountId, std::int64_t slot, const BridgeSlot& value);
void removeBridgeSlot(DevService& svc, const std::string& accountId, std::int64_t slot);
std::optional<BridgeSlot> bridgeSlot(DevService& svc, const std::string& accountId, std::int64_t slot);
// The account behind a bridge session token, or std::nullopt; the Ardenix routes take the same
// sessions.
std::optional<std::string> bridgeSessionAccount(DevService& svc, const httplib::Request& req);
// The next `count` writes are carried out but their answers are lost on the way (the client sees
// a refused redirect, that is no answer at all).
void loseBridgeWriteAnswers(DevService& svc, int count);
// Forgets the outcomes kept for repeated request ids: a long soak would otherwise count the
// service's own memory as the program's.
void forgetBridgeWriteOutcomes(DevService& svc);
// The service clock of "/v1/ping" (seconds since the epoch); the real clock when unset.
void setBridgeServerTime(DevService& svc, std::optional<std::int64_t> seconds);

}  // namespace tolvera::dev
