#include <re2/re2.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "bridge.hpp"
#include "bridge_session.hpp"
#include "companion.hpp"
#include "crypto.hpp"
#include "file_bridge.hpp"
#include "platform.hpp"
#include "service_client.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

// What the service answers to the file bridge's calls. "values" and "slots" stay raw so that a
// malformed entry is told apart from an unreadable answer.
struct BridgeAnswer {
    std::int64_t server_time = 0;
    std::int64_t version = 0;
    json values = json::array();
    json slots = json::array();
};

void from_json(const json& j, BridgeAnswer& v) {
    json_field::read(j, "server_time", v.server_time);
    json_field::read(j, "version", v.version);
    for (auto [key, out] : {std::pair{"values", &v.values}, std::pair{"slots", &v.slots}}) {
        if (auto* found = json_field::find(j, key)) {
            if (!found->is_array()) throw json::type_error::create(302, std::string(key) + " must be a list", found);
            *out = *found;
        }
    }
}

std::optional<std::int64_t> wholeNumber(const json& v) {
    try {
        json holder = {{"n", v}};
        std::int64_t n = 0;
        json_field::read(holder, "n", n);
        if (v.is_null()) return std::nullopt;
        return n;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string joinNumbers(const std::vector<std::int64_t>& numbers) {
    std::string out;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) out += '|';
        out += std::to_string(numbers[i]);
    }
    return out;
}

// The operation word without its slot number, in lower case: SAVE12 -> save.
std::string writeVerb(std::string_view op) {
    std::string verb;
    for (char c : op) {
        if (c >= '0' && c <= '9') break;
        verb += static_cast<char>(c - 'A' + 'a');
    }
    return verb;
}

}  // namespace

void Companion::setBridgeStatus(std::string text) {
    std::lock_guard lock(mu);
    state.BridgeStatus = std::move(text);
}

std::string Companion::executeBridgeRequest(const std::string& id, const std::string& op, std::int64_t slot,
                                            bridgeSession& session) {
    auto failure = [&](std::string_view c) { return "ERROR|" + id + "|" + std::string(c); };

    ContextPtr rctx = Context::withTimeout(ctx, kBridgeRequestBudget);
    struct CancelOnExit {
        ContextPtr c;
        ~CancelOnExit() { c->cancel(); }
    } cancelOnExit{rctx};

    if (auto gate = ensureBridgeSession(rctx, session, slot); !gate) return failure(gate.error().code);

    const bool write = op.starts_with("BUY") || op.starts_with("SAVE");
    std::string path;
    std::optional<json> body;
    if (op == "SLOTS") {
        path = "/v1/slots";
    } else if (slot > 0) {
        path = "/v1/slots/" + std::to_string(slot);
        if (write) {
            auto known = session.slotVersions.find(slot);
            if (session.reloadRequired || known == session.slotVersions.end() || known->second < 1)
                return failure(code::kReloadRequired);
            if (session.pendingWrites.size() >= kMaxPendingWrites) return failure(code::kReloadRequired);
            path += "/" + writeVerb(op);
            if (auto pending = session.pendingWrites.find(id); pending != session.pendingWrites.end()) {
                if (pending->second.op != op) return failure(code::kNonceReused);
                body = pending->second.body;
            } else {
                auto random = randomBytes(16);
                if (!random) return failure(code::kLocalFailure);
                body = json{{"request_id", hexLower(*random)}, {"version", known->second}};
                session.pendingWrites.emplace(id, bridgeWrite{op, *body, bridgeClock()});
            }
        }
    } else {
        path = "/v1/ping";
    }

    BridgeAnswer answer;
    ApiResult r = api(rctx, path, session.sessionToken, body, &answer);
    if (write && !r.ok() && r.status == 0) {
        answer = BridgeAnswer{};
        r = api(rctx, path, session.sessionToken, body, &answer);
        if (!r.ok() && r.status == 0) session.reloadRequired = true;
    }
    if (!r.ok()) {
        if (r.status == 401) {
            session.sessionKey.clear();
            session.sessionToken.clear();
        }
        return failure(bridgeError(r.status).code);
    }

    std::vector<std::int64_t> numbers;
    if (op == "PING") {
        numbers.push_back(answer.server_time);
    } else if (op == "SLOTS") {
        std::map<std::int64_t, Slot> listed;
        for (const json& entry : answer.slots) {
            Slot s;
            try {
                if (!entry.is_null()) from_json(entry, s);
            } catch (const std::exception&) {
                return failure(code::kInvalidServerResponse);
            }
            if (s.Slot < 1 || s.Slot > 100 || s.Version < 1 || s.Hero < 0 || s.Level < 0)
                return failure(code::kInvalidServerResponse);
            session.slotVersions[s.Slot] = s.Version;
            listed[s.Slot] = s;
        }
        for (std::int64_t n = 1; n <= 3; ++n) {
            auto it = listed.find(n);
            numbers.push_back(it == listed.end() ? 0 : it->second.Hero);
            numbers.push_back(it == listed.end() ? 0 : it->second.Level);
        }
    } else {
        if (answer.version < 1 || answer.values.size() != 9) return failure(code::kInvalidServerResponse);
        numbers.push_back(answer.version);
        for (const json& v : answer.values) {
            auto n = wholeNumber(v);
            if (!n) return failure(code::kInvalidServerResponse);
            numbers.push_back(*n);
        }
        session.slotVersions[slot] = answer.version;
    }
    for (std::int64_t n : numbers)
        if (n < 0 || n > kMaxMapNumber) return failure(code::kInvalidServerResponse);
    return "OK|" + id + "|" + op + "|" + joinNumbers(numbers);
}

void Companion::runFileBridge() {
    auto dir = bridgeDirectory();
    if (!dir) {
        setBridgeStatus(dir.error().text);
        return;
    }
    if (!platform::createDirectories(*dir)) {
        setBridgeStatus(kBridgeFolderFailed);
        return;
    }
    cleanupBridgeFiles(*dir);
    struct CleanupOnExit {
        std::filesystem::path folder;
        ~CleanupOnExit() { cleanupBridgeFiles(folder); }
    } cleanupOnExit{*dir};

    setBridgeStatus(kBridgeWaiting);
    bridgeSession session;
    std::map<std::string, Context::Clock::time_point> answered;
    Ticker ticker(kBridgePollPeriod);

    while (ticker.wait(*ctx)) {
        {
            std::shared_lock work(bridgeWork);
            auto claimed = claimBridgeRequest(*dir);
            if (claimed && *claimed) {
                if (auto request = parseBridgeRequest(**claimed)) {
                    std::string line = executeBridgeRequest(request->id, request->op, request->slot, session);
                    if (writeBridgeResponses(*dir, request->id, line)) {
                        answered[request->id] = bridgeClock();
                        setBridgeStatus(kBridgeHandledPrefix + request->op);
                    }
                }
            }
        }

        const auto now = bridgeClock();
        std::erase_if(answered, [&](const auto& entry) {
            if (now - entry.second <= kAnswerLifetime) return false;
            removeBridgeAnswers(*dir, entry.first);
            return true;
        });
        std::erase_if(session.pendingWrites,
                      [&](const auto& entry) { return now - entry.second.created > kPendingWriteLifetime; });
    }
}

}  // namespace tolvera
