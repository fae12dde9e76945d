#include "account_routes.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json_decode.hpp"

namespace tolvera::dev {
namespace {

using nlohmann::json;

// Flows that were started but never exchanged are forgotten, oldest first, beyond this many.
constexpr std::size_t kMaxFlows = 1000;

struct Flow {
    std::string challenge;  // SHA-256 of the verifier, lower-case hex
    bool approved = false;
};

struct Accounts {
    std::mutex mu;
    std::map<std::string, Flow> flows;
    std::deque<std::string> flowOrder;
    User loginUser{"개발자", "dev-account", "Dev Player"};
    std::map<std::string, std::vector<SavedGame>> games;  // by account id
};

bool isLowerHex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> textField(const json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void answerJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void page(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Tolvera dev sign-in</title><p>" + text + "</p>",
                    "text/html; charset=utf-8");
}

}  // namespace

void setLoginUser(DevService& svc, const User& user) {
    auto& a = svc.feature<Accounts>();
    std::lock_guard lock(a.mu);
    a.loginUser = user;
}

void setSavedGames(DevService& svc, const std::string& accountId, std::vector<SavedGame> games) {
    auto& a = svc.feature<Accounts>();
    std::lock_guard lock(a.mu);
    a.games[accountId] = std::move(games);
}

// The sign-in flow as the companion sees it: start hands out a flow and the authorization page on
// this origin; visiting that page (a browser or curl) approves the flow; exchange answers 202
// until then and a fresh account token after, but only to the holder of the verifier.
void registerAccountRoutes(DevService& svc) {
    auto& a = svc.feature<Accounts>();
    auto& server = svc.server();

    server.Post("/auth/naver/start", [&svc, &a](const httplib::Request& req, httplib::Response& res) {
        auto challenge = textField(json::parse(req.body, nullptr, false), "challenge");
        if (!challenge || !isLowerHex64(*challenge)) return answerJson(res, 400, {{"error", "challenge"}});
        std::string flow = randomToken(16);
        {
            std::lock_guard lock(a.mu);
            a.flows[flow] = Flow{*challenge, false};
            a.flowOrder.push_back(flow);
            while (a.flowOrder.size() > kMaxFlows) {
                a.flows.erase(a.flowOrder.front());
                a.flowOrder.pop_front();
            }
        }
        answerJson(res, 200, {{"flow", flow}, {"authorization_url", svc.origin() + "/auth/naver/authorize?flow=" + flow}});
    });

    server.Get("/auth/naver/authorize", [&a](const httplib::Request& req, httplib::Response& res) {
        std::string flow = req.get_param_value("flow");
        std::lock_guard lock(a.mu);
        auto it = a.flows.find(flow);
        if (it == a.flows.end()) return page(res, 404, "Unknown or finished sign-in.");
        it->second.approved = true;
        page(res, 200, "Signed in. You may close this window.");
    });

    server.Post("/auth/naver/exchange", [&svc, &a](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        auto flow = textField(body, "flow");
        auto verifier = textField(body, "verifier");
        if (!flow || !verifier) return answerJson(res, 400, {{"error", "flow and verifier"}});
        User user;
        {
            std::lock_guard lock(a.mu);
            auto it = a.flows.find(*flow);
            if (it == a.flows.end()) return answerJson(res, 404, {{"error", "flow"}});
            // Only the party that started the flow knows the verifier behind its challenge.
            if (hexLower(sha256(*verifier)) != it->second.challenge) return answerJson(res, 403, {{"error", "verifier"}});
            if (!it->second.approved) return answerJson(res, 202, {{"status", "pending"}});
            a.flows.erase(it);
            std::erase(a.flowOrder, *flow);
            user = a.loginUser;
        }
        answerJson(res, 200, {{"access_token", svc.addAccount(user)}});
    });

    server.Get("/v1/me", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto user = svc.accountFor(req);
        if (!user) return answerJson(res, 401, {{"error", "unauthorized"}});
        answerJson(res, 200, json(*user));
    });

    server.Get("/v1/me/games", [&svc, &a](const httplib::Request& req, httplib::Response& res) {
        auto user = svc.accountFor(req);
        if (!user) return answerJson(res, 401, {{"error", "unauthorized"}});
        json games = json::array();
        {
            std::lock_guard lock(a.mu);
            auto it = a.games.find(user->AccountID);
            if (it != a.games.end()) games = it->second;
        }
        answerJson(res, 200, {{"games", games}});
    });

    // Out-of-process control: POST /__dev/login-user with a user record sets the account that the
    // next approved sign-in signs in; POST /__dev/saved-games {"account_id", "games"} sets what
    // "/v1/me/games" lists for that account.
    server.Post("/__dev/login-user", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto user = decodeJson<User>(req.body, "user record");
        if (!user) return answerJson(res, 400, {{"error", user.error().text}});
        setLoginUser(svc, *user);
        res.status = 204;
    });
    server.Post("/__dev/saved-games", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        auto accountId = textField(body, "account_id");
        if (!accountId) return answerJson(res, 400, {{"error", "account_id"}});
        std::vector<SavedGame> games;
        try {
            json_field::read(body, "games", games);
        } catch (const std::exception&) {
            return answerJson(res, 400, {{"error", "games"}});
        }
        setSavedGames(svc, *accountId, std::move(games));
        res.status = 204;
    });

    server.Post("/auth/logout", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto token = DevService::bearer(req);
        if (!token || !svc.accountFor(req)) return answerJson(res, 401, {{"error", "unauthorized"}});
        svc.revokeAccount(*token);
        res.status = 204;
    });
}

}  // namespace tolvera::dev
