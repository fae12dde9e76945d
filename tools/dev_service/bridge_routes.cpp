#include "bridge_routes.hpp"

#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

namespace tolvera::dev {
namespace {

using nlohmann::json;

struct SessionGrant {
    std::string accountId;
    std::string mapHash;
};

struct WriteOutcome {
    int status = 200;
    std::string body;
};

struct BridgeStore {
    std::mutex mu;
    std::set<std::string> officialHashes;
    std::map<std::string, SessionGrant> sessions;                          // by session token
    std::map<std::string, std::map<std::int64_t, BridgeSlot>> slots;       // by account id
    std::map<std::pair<std::string, std::string>, WriteOutcome> writes;    // by account id and request id
    std::optional<std::int64_t> serverTime;
    int loseAnswers = 0;

    std::map<std::int64_t, BridgeSlot>& slotsOf(const std::string& accountId) {
        auto [it, inserted] = slots.try_emplace(accountId);
        if (inserted)
            for (std::int64_t n = 1; n <= 3; ++n) it->second[n] = BridgeSlot{};
        return it->second;
    }
};

BridgeStore& store(DevService& svc) { return svc.feature<BridgeStore>(); }

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const char* why) { answer(res, status, json{{"error", why}}); }

// The account behind a bridge session token, or std::nullopt (answered 401).
std::optional<std::string> sessionAccount(DevService& svc, const httplib::Request& req) {
    auto token = DevService::bearer(req);
    if (!token) return std::nullopt;
    auto& s = store(svc);
    std::lock_guard lock(s.mu);
    auto it = s.sessions.find(*token);
    if (it == s.sessions.end()) return std::nullopt;
    return it->second.accountId;
}

std::optional<std::int64_t> slotNumber(const httplib::Request& req) {
    const std::string& text = req.matches[1];
    if (text.empty() || text.size() > 3 || text[0] == '0') return std::nullopt;
    std::int64_t n = std::stoll(text);
    if (n < 1 || n > 100) return std::nullopt;
    return n;
}

json slotAnswer(std::int64_t n, const BridgeSlot& slot) {
    return json{{"slot", n}, {"version", slot.version}, {"values", slot.values}, {"hero", slot.hero}, {"level", slot.level}};
}

WriteOutcome performWrite(std::map<std::int64_t, BridgeSlot>& slots, std::int64_t n, std::int64_t version, bool buy) {
    auto it = slots.find(n);
    if (it == slots.end()) return {404, json{{"error", "empty slot"}}.dump()};
    if (version != it->second.version)
        return {409, json{{"error", "stale version"}, {"version", it->second.version}}.dump()};
    it->second.version += 1;
    if (buy) it->second.values[8] += 1;
    return {200, slotAnswer(n, it->second).dump()};
}

}  // namespace

std::optional<std::string> bridgeSessionAccount(DevService& svc, const httplib::Request& req) {
    return sessionAccount(svc, req);
}

void addOfficialMapHash(DevService& svc, const std::string& sha256) {
    auto& s = store(svc);
    std::lock_guard lock(s.mu);
    s.officialHashes.insert(sha256);
}

void setBridgeSlot(DevService& svc, const std::string& accountId, std::int64_t slot, const BridgeSlot& value) {
    auto& s = store(svc);
    std::lock_guard lock(s.mu);
    s.slotsOf(accountId)[slot] = value;
}

void removeBridgeSlot(DevService& svc, const std::string& accountId, std::int64_t slot) {
    auto& s = store(svc);
    std::lock_guard lock(s.mu);
    s.slotsOf(accountId).erase(slot);
}

std::optional<BridgeSlot> bridgeSlot(DevService& svc, const std::string& accountId, std::int64_t slot) {
    auto& s = store(svc);
    std::lock_guard lock(s.mu);
    auto& slots = s.slotsOf(accountId);
    auto it = slots.find(slot);
    if (it == slots.end()) return std::nullopt;
    return it->second;
}

void loseBridgeWriteAnswers(DevService& svc, int count) {
    auto& s = store(svc);
    std::lock_guard lock(s.mu);
    s.loseAnswers = count;
}

void forgetBridgeWriteOutcomes(DevService& svc) {
    auto& s = store(svc);
    std::lock_guard lock(s.mu);
    s.writes.clear();
}

void setBridgeServerTime(DevService& svc, std::optional<std::int64_t> seconds) {
    auto& s = store(svc);
    std::lock_guard lock(s.mu);
    s.serverTime = seconds;
}

void registerBridgeRoutes(DevService& svc) {
    auto& server = svc.server();

    // A bridge session for the signed-in account and one official map.
    server.Post("/v1/session", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto user = svc.accountFor(req);
        if (!user) return refuse(res, 401, "sign-in required");
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("map_sha256") || !body["map_sha256"].is_string())
            return refuse(res, 422, "map_sha256 required");
        std::string hash = body["map_sha256"];
        auto& s = store(svc);
        std::lock_guard lock(s.mu);
        if (!s.officialHashes.contains(hash)) return refuse(res, 403, "not an official map");
        std::string token = randomToken(32);
        s.sessions[token] = SessionGrant{user->AccountID, hash};
        answer(res, 200, json{{"session", token}});
    });

    server.Get("/v1/ping", [&svc](const httplib::Request& req, httplib::Response& res) {
        if (!sessionAccount(svc, req)) return refuse(res, 401, "bridge session required");
        auto& s = store(svc);
        std::lock_guard lock(s.mu);
        answer(res, 200, json{{"server_time", s.serverTime.value_or(static_cast<std::int64_t>(std::time(nullptr)))}});
    });

    server.Get("/v1/slots", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto account = sessionAccount(svc, req);
        if (!account) return refuse(res, 401, "bridge session required");
        auto& s = store(svc);
        std::lock_guard lock(s.mu);
        json list = json::array();
        for (auto& [n, slot] : s.slotsOf(*account))
            list.push_back(json{{"slot", n}, {"hero", slot.hero}, {"level", slot.level}, {"version", slot.version}});
        answer(res, 200, json{{"slots", list}});
    });

    server.Get(R"(/v1/slots/(\d+))", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto account = sessionAccount(svc, req);
        if (!account) return refuse(res, 401, "bridge session required");
        auto n = slotNumber(req);
        if (!n) return refuse(res, 404, "no such slot");
        auto& s = store(svc);
        std::lock_guard lock(s.mu);
        auto& slots = s.slotsOf(*account);
        auto it = slots.find(*n);
        if (it == slots.end()) return refuse(res, 404, "empty slot");
        answer(res, 200, slotAnswer(*n, it->second));
    });

    // Writes carry a request id (a repeat gets the first answer again, whatever happened since)
    // and the version the writer last saw (a stale one is refused with 409).
    server.Post(R"(/v1/slots/(\d+)/(buy|save))", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto account = sessionAccount(svc, req);
        if (!account) return refuse(res, 401, "bridge session required");
        auto n = slotNumber(req);
        if (!n) return refuse(res, 404, "no such slot");
        const bool buy = req.matches[2] == "buy";
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("request_id") || !body["request_id"].is_string() ||
            body["request_id"].get<std::string>().size() != 32 || !body.contains("version") ||
            !body["version"].is_number_integer())
            return refuse(res, 422, "request_id and version required");
        const std::string requestId = body["request_id"];
        const std::int64_t version = body["version"];

        auto& s = store(svc);
        std::lock_guard lock(s.mu);
        auto key = std::make_pair(*account, requestId);
        auto done = s.writes.find(key);
        if (done == s.writes.end()) done = s.writes.emplace(key, performWrite(s.slotsOf(*account), *n, version, buy)).first;
        const WriteOutcome outcome = done->second;
        if (s.loseAnswers > 0) {
            --s.loseAnswers;
            res.status = 302;
            res.set_header("Location", "/lost");
            return;
        }
        res.status = outcome.status;
        res.set_content(outcome.body, "application/json");
    });
}

}  // namespace tolvera::dev
