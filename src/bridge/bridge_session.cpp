#include "bridge/bridge_session.hpp"

#include <re2/re2.h>

#include "app/companion.hpp"
#include "base/json_decode.hpp"
#include "detect/map_verify.hpp"
#include "service/service_client.hpp"

namespace tolvera {
namespace {

struct SessionAnswer {
    std::string session;
};

void from_json(const nlohmann::json& j, SessionAnswer& v) { json_field::read(j, "session", v.session); }

// Paths compared without regard to letter case, by Unicode simple case folding (RE2 folds case
// over Unicode in its case-insensitive mode). Text that is not UTF-8 is compared byte for byte.
bool samePathFolded(std::string_view a, std::string_view b) {
    if (a == b) return true;
    re2::RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    options.set_max_mem(1 << 22);
    re2::RE2 pattern(re2::RE2::QuoteMeta(a), options);
    if (!pattern.ok()) return false;
    return re2::RE2::FullMatch(b, pattern);
}

}  // namespace

bridgeFailure bridgeError(std::int64_t status) {
    switch (status) {
        case 0: return {code::kServerUnavailable};
        case 401: return {code::kSessionExpired};
        case 403: return {code::kMapOrAccountRejected};
        case 404: return {code::kEmptySlot};
        case 409: return {code::kConflictOrLimit};
        case 422: return {code::kInvalidSaveData};
        default: return {code::kServerRejected};
    }
}

BridgeOutcome Companion::ensureBridgeSession(const ContextPtr& ctx, bridgeSession& session, std::int64_t slot) {
    auto accountToken = credentials();
    if (!accountToken) return std::unexpected(bridgeFailure{code::kLoginOrUpdateRequired});

    const State snap = Snapshot();
    if (!snap.ProcessError.empty() || snap.Processes.size() != 1) return std::unexpected(bridgeFailure{code::kGameNotRunning});
    const GameProcess& game = snap.Processes.front();
    if (!snap.Release || snap.MapPath.empty() || snap.MapHash.empty() || !samePathFolded(game.MapPath, snap.MapPath))
        return std::unexpected(bridgeFailure{code::kOfficialMapRequired});
    if (slot > 0 && (snap.Release->Slots <= 0 || snap.Release->Slots < slot))
        return std::unexpected(bridgeFailure{code::kInvalidSlot});

    auto hash = hashMap(ctx, snap.MapPath);
    // The request's time ran out (or the program is stopping) before the hash was done: nothing
    // is known about the map, and the map is told so as for a call without an answer.
    if (!hash && ctx->done()) return std::unexpected(bridgeError(0));
    if (!hash || *hash != snap.MapHash || *hash != snap.Release->Hash) {
        mapChanged(snap.MapPath, snap.MapHash);
        return std::unexpected(bridgeFailure{code::kMapChanged});
    }

    std::string key = *accountToken;
    key.push_back('\0');
    key += *hash;
    key.push_back('\0');
    key += std::to_string(game.PID);
    if (key == session.sessionKey && !session.sessionToken.empty()) return {};

    SessionAnswer answer;
    nlohmann::json body = {{"map_sha256", *hash}};
    ApiResult r = api(ctx, "/v1/session", *accountToken, body, &answer);
    if (!r.ok()) return std::unexpected(bridgeError(r.status));
    if (answer.session.size() < kMinSessionToken || answer.session.size() > kMaxSessionToken)
        return std::unexpected(bridgeFailure{code::kInvalidServerResponse});

    session.sessionKey = std::move(key);
    session.sessionToken = std::move(answer.session);
    session.slotVersions = {};
    session.pendingWrites = {};
    session.finishedWrites = {};
    session.finishedOrder = {};
    session.reloadRequired = false;
    return {};
}

void rememberFinishedWrite(bridgeSession& session, const std::string& id, finishedWrite write) {
    if (!session.finishedWrites.insert_or_assign(id, std::move(write)).second) return;
    session.finishedOrder.push_back(id);
    while (session.finishedOrder.size() > kMaxFinishedWrites) {
        session.finishedWrites.erase(session.finishedOrder.front());
        session.finishedOrder.pop_front();
    }
}

}  // namespace tolvera
