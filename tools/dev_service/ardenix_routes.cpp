#include <chrono>

#include "ardenix/ardenix_bridge.hpp"
#include "ardenix_store.hpp"
#include "bridge_routes.hpp"
#include "dev_service.hpp"

namespace tolvera::dev {
namespace {

nlohmann::json errorBody(const std::string& text) { return nlohmann::json{{"error", text}}; }

bool lowerHex32(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::int64_t wallClock() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

ArdenixStore::Answer ArdenixStore::list(const std::string& account) {
    std::lock_guard lock(mu_);
    nlohmann::json slots = nlohmann::json::array();
    for (const auto& [n, s] : slots_[account]) {
        slots.push_back({{"slot", n},
                         {"hero", s.hero},
                         {"level", s.level},
                         {"version", s.version},
                         {"updated_at", s.updatedAt},
                         {"player_name", s.playerName}});
    }
    return {200, nlohmann::json{{"slots", std::move(slots)}}};
}

ArdenixStore::Answer ArdenixStore::load(const std::string& account, std::int64_t slot) {
    std::lock_guard lock(mu_);
    auto& mine = slots_[account];
    auto it = mine.find(slot);
    if (it == mine.end()) return {404, errorBody("empty slot")};
    const auto& s = it->second;
    return {200, nlohmann::json{{"version", s.version},
                                {"level", s.level},
                                {"player_name", s.playerName},
                                {"codes", s.codes}}};
}

ArdenixStore::Answer ArdenixStore::save(const std::string& account, std::int64_t slot, const std::string& text) {
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object()) return {422, errorBody("body must be a JSON object")};
    auto field = [&](const char* key) -> const nlohmann::json* {
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    const auto* requestId = field("request_id");
    if (!requestId || !requestId->is_string() || !lowerHex32(requestId->get<std::string>()))
        return {422, errorBody("request_id must be 32 lower-case hex digits")};

    std::lock_guard lock(mu_);
    auto& seen = results_[account];
    if (auto it = seen.find(requestId->get<std::string>()); it != seen.end()) return it->second;

    auto remember = [&](Answer a) {
        seen.emplace(requestId->get<std::string>(), a);
        return a;
    };
    const auto* codes = field("codes");
    const auto* level = field("level");
    const auto* name = field("player_name");
    const auto* version = field("version");
    std::vector<std::string> codeList;
    if (codes && codes->is_array()) {
        for (const auto& c : *codes) {
            if (!c.is_string()) return remember({422, errorBody("codes must be texts")});
            codeList.push_back(c.get<std::string>());
        }
    }
    if (!codes || !validArdenixCodes(codeList)) return remember({422, errorBody("invalid codes")});
    if (!level || !level->is_number_integer() || level->get<std::int64_t>() < 1 || level->get<std::int64_t>() > 10'000)
        return remember({422, errorBody("invalid level")});
    if (!name || !name->is_string() || name->get<std::string>().empty())
        return remember({422, errorBody("invalid player_name")});
    if (!version || !version->is_number_integer() || version->get<std::int64_t>() < 0)
        return remember({422, errorBody("invalid version")});

    auto& mine = slots_[account];
    auto it = mine.find(slot);
    std::int64_t current = it == mine.end() ? 0 : it->second.version;
    if (version->get<std::int64_t>() != current) return remember({409, errorBody("stale version")});

    SavedSlot next;
    next.version = current + 1;
    next.level = level->get<std::int64_t>();
    next.hero = it == mine.end() ? 0 : it->second.hero;
    next.updatedAt = now_ ? now_() : wallClock();
    next.playerName = name->get<std::string>();
    next.codes = std::move(codeList);
    mine[slot] = next;
    return remember({200, nlohmann::json{{"version", next.version},
                                         {"level", next.level},
                                         {"player_name", next.playerName},
                                         {"codes", next.codes}}});
}

void ArdenixStore::put(const std::string& account, std::int64_t slot, SavedSlot value) {
    std::lock_guard lock(mu_);
    slots_[account][slot] = std::move(value);
}

std::optional<ArdenixStore::SavedSlot> ArdenixStore::get(const std::string& account, std::int64_t slot) {
    std::lock_guard lock(mu_);
    auto& mine = slots_[account];
    auto it = mine.find(slot);
    if (it == mine.end()) return std::nullopt;
    return it->second;
}

void ArdenixStore::forgetAnswers() {
    std::lock_guard lock(mu_);
    results_.clear();
}

void ArdenixStore::setClock(std::int64_t (*now)()) {
    std::lock_guard lock(mu_);
    now_ = now;
}

void registerArdenixRoutes(DevService& svc) {
    auto reply = [](httplib::Response& res, const ArdenixStore::Answer& a) {
        res.status = a.status;
        res.set_content(a.body.dump(), "application/json");
    };
    // Ardenix calls carry the bridge session token, which names the account it was issued to.
    auto owner = [&svc](const httplib::Request& req) { return bridgeSessionAccount(svc, req); };
    auto slotOf = [](const httplib::Request& req) -> std::int64_t {
        const auto& m = req.matches[1].str();
        if (m.size() > 2) return 0;
        std::int64_t n = std::stoll(m);
        return n >= 1 && n <= ArdenixStore::kSlots ? n : 0;
    };

    svc.server().Get("/v1/ardenix/slots", [&svc, owner, reply](const httplib::Request& req, httplib::Response& res) {
        auto account = owner(req);
        if (!account) return reply(res, {401, errorBody("session required")});
        reply(res, svc.feature<ArdenixStore>().list(*account));
    });
    svc.server().Get(R"(/v1/ardenix/slots/([0-9]+))",
                     [&svc, owner, reply, slotOf](const httplib::Request& req, httplib::Response& res) {
                         auto account = owner(req);
                         if (!account) return reply(res, {401, errorBody("session required")});
                         auto slot = slotOf(req);
                         if (!slot) return reply(res, {404, errorBody("no such slot")});
                         reply(res, svc.feature<ArdenixStore>().load(*account, slot));
                     });
    svc.server().Post(R"(/v1/ardenix/slots/([0-9]+))",
                      [&svc, owner, reply, slotOf](const httplib::Request& req, httplib::Response& res) {
                          auto account = owner(req);
                          if (!account) return reply(res, {401, errorBody("session required")});
                          auto slot = slotOf(req);
                          if (!slot) return reply(res, {404, errorBody("no such slot")});
                          reply(res, svc.feature<ArdenixStore>().save(*account, slot, req.body));
                      });
}

}  // namespace tolvera::dev
