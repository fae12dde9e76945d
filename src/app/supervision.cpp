#include <nlohmann/json.hpp>

#include "ardenix/ardenix_bridge.hpp"
#include "bridge/file_bridge.hpp"
#include "core/companion.hpp"
#include "detect/game_processes.hpp"
#include "detect/map_probe.hpp"
#include "detect/map_verify.hpp"
#include "service/service_client.hpp"

namespace tolvera {

namespace {
constexpr const char* kLoginExpired = "로그인이 만료되었습니다";
}  // namespace

void Companion::run() {
    (void)CheckUpdates();
    if (ctx->done()) return;
    spawn([self = shared_from_this()] { FileBridge(*self).run(); });
    spawn([self = shared_from_this()] { ArdenixBridge(*self).run(); });
    Ticker ticker(pollPeriod);
    do {
        poll();
    } while (ticker.wait(*ctx));
}

void Companion::poll() {
    auto listed = gameLister ? gameLister(ctx) : gameProcesses(ctx);
    std::string tok;
    {
        MutexLock lock(mu);
        if (listed) {
            state.Processes = *listed;
            state.ProcessError.clear();
        } else {
            state.Processes.clear();
            state.ProcessError = listed.error().text;
        }
        tok = token;
    }
    if (tok.empty()) return;

    if (listed && listed->size() == 1 && !listed->front().MapPath.empty()) {
        const std::string& mapPath = listed->front().MapPath;
        State snap = Snapshot();
        if (lowerAscii(snap.MapPath) != lowerAscii(mapPath) || !snap.Release) (void)verifyMap(mapPath);
    } else {
        mapFailure(kMapWaiting);
        MutexLock lock(mu);
        state.MapPath.clear();
        state.MapHash.clear();
    }

    User user;
    auto r = api(ctx, "/v1/me", tok, std::nullopt, &user);
    if (r.status == 401) {
        MutexLock lock(mu);
        if (token != tok) return;
        token.clear();
        state.User.reset();
        state.Release.reset();
        state.Slots.clear();
        state.SlotCount = 0;
        state.Message = kLoginExpired;
    } else if (r.ok()) {
        MutexLock lock(mu);
        if (token == tok) state.User = std::make_shared<const User>(std::move(user));
    }
}

}  // namespace tolvera
