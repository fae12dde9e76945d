#include "app/supervision.hpp"

#include <nlohmann/json.hpp>

#include "ardenix/ardenix_bridge.hpp"
#include "bridge/file_bridge.hpp"
#include "core/companion.hpp"
#include "detect/game_processes.hpp"
#include "detect/map_probe.hpp"
#include "detect/map_verify.hpp"
#include "service/service_client.hpp"
#include "update/update_flow.hpp"

namespace tolvera {

namespace {
constexpr const char* kLoginExpired = "로그인이 만료되었습니다";
}  // namespace

void Supervision::run() {
    (void)CheckUpdates(c_);
    if (c_.ctx->done()) return;
    c_.spawn([self = c_.shared_from_this()] { runFileBridge(*self); });
    c_.spawn([self = c_.shared_from_this()] { runArdenixBridge(*self); });
    Ticker ticker(pollPeriod);
    do {
        poll();
    } while (ticker.wait(*c_.ctx));
}

void Supervision::poll() {
    auto listed = gameLister ? gameLister(c_.ctx) : gameProcesses(c_.ctx);
    std::string tok;
    {
        MutexLock lock(c_.mu);
        if (listed) {
            c_.state.Processes = *listed;
            c_.state.ProcessError.clear();
        } else {
            c_.state.Processes.clear();
            c_.state.ProcessError = listed.error().text;
        }
        tok = c_.token;
    }
    if (tok.empty()) return;

    if (listed && listed->size() == 1 && !listed->front().MapPath.empty()) {
        const std::string& mapPath = listed->front().MapPath;
        State snap = c_.Snapshot();
        if (lowerAscii(snap.MapPath) != lowerAscii(mapPath) || !snap.Release) (void)verifyMap(c_, mapPath);
    } else {
        mapFailure(c_, kMapWaiting);
        MutexLock lock(c_.mu);
        c_.state.MapPath.clear();
        c_.state.MapHash.clear();
    }

    User user;
    auto r = api(c_.ctx, "/v1/me", tok, std::nullopt, &user);
    if (r.status == 401) {
        MutexLock lock(c_.mu);
        if (c_.token != tok) return;
        c_.token.clear();
        c_.state.User.reset();
        c_.state.Release.reset();
        c_.state.Slots.clear();
        c_.state.SlotCount = 0;
        c_.state.Message = kLoginExpired;
    } else if (r.ok()) {
        MutexLock lock(c_.mu);
        if (c_.token == tok) c_.state.User = std::make_shared<const User>(std::move(user));
    }
}

}  // namespace tolvera
