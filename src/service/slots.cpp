#include "service/slots.hpp"

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/companion.hpp"
#include "service/service_client.hpp"

namespace tolvera {

namespace {

constexpr const char* kSlotsLoaded = "게임별 서버 저장 슬롯을 조회했습니다";
constexpr const char* kBadSlotCount = "슬롯 개수 응답이 올바르지 않습니다";

constexpr auto kSlotsTimeout = std::chrono::seconds(12);
constexpr std::int64_t kMinSlotCount = 1;
constexpr std::int64_t kMaxSlotCount = 100;

struct GamesAnswer {
    std::vector<SavedGame> games;
};

void from_json(const nlohmann::json& j, GamesAnswer& v) { json_field::read(j, "games", v.games); }

}  // namespace

Status LoadSlots(Companion& c) {
    TryMutexLock busy(c.actions);
    if (!busy.owns()) return fail(kBusy);

    auto tok = c.credentials();
    if (!tok) return std::unexpected(tok.error());

    auto listCtx = Context::withTimeout(c.ctx, kSlotsTimeout);
    const CancelOnExit cancelOnExit(listCtx);

    GamesAnswer answer;
    ApiResult r = api(listCtx, "/v1/me/games", *tok, std::nullopt, &answer);
    if (!r.ok()) return std::unexpected(*r.error);

    for (const auto& g : answer.games) {
        if (g.Count < kMinSlotCount || g.Count > kMaxSlotCount) return fail(kBadSlotCount);
    }

    MutexLock lock(c.mu);
    // A sign-out or another sign-in while the request ran makes this list someone else's.
    if (c.token != *tok) return fail(kLoginChanged);
    c.state.Games = std::move(answer.games);
    c.state.Message = kSlotsLoaded;
    return {};
}

}  // namespace tolvera
