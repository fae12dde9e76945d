#include "bridge/bridge_session.hpp"

#include "base/json_decode.hpp"
#include "base/patterns.hpp"
#include "core/companion.hpp"
#include "detect/map_verify.hpp"
#include "service/service_client.hpp"

namespace tolvera {
namespace {

struct SessionAnswer {
    std::string session;
};

void from_json(const nlohmann::json& j, SessionAnswer& v) { json_field::read(j, "session", v.session); }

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

BridgeOutcome ensureBridgeSession(Companion& companion, const ContextPtr& ctx, bridgeSession& session,
                                  std::int64_t slot) {
    auto accountToken = companion.credentials();
    if (!accountToken) return std::unexpected(bridgeFailure{code::kLoginOrUpdateRequired});

    const State snap = companion.Snapshot();
    if (!snap.ProcessError.empty() || snap.Processes.size() != 1) return std::unexpected(bridgeFailure{code::kGameNotRunning});
    const GameProcess& game = snap.Processes.front();
    // Paths compared without regard to letter case, by Unicode simple case folding.
    if (!snap.Release || snap.MapPath.empty() || snap.MapHash.empty() ||
        !patterns::equalIgnoringCase(game.MapPath, snap.MapPath))
        return std::unexpected(bridgeFailure{code::kOfficialMapRequired});
    if (slot > 0 && (snap.Release->Slots <= 0 || snap.Release->Slots < slot))
        return std::unexpected(bridgeFailure{code::kInvalidSlot});

    auto hash = hashMap(ctx, snap.MapPath);
    // The request's time ran out (or the program is stopping) before the hash was done: nothing
    // is known about the map, and the map is told so as for a call without an answer.
    if (!hash && ctx->done()) return std::unexpected(bridgeError(0));
    if (!hash || *hash != snap.MapHash || *hash != snap.Release->Hash) {
        mapChanged(companion, snap.MapPath, snap.MapHash);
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
