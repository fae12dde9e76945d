#include "ardenix_bridge.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "bridge_session.hpp"
#include "companion.hpp"
#include "crypto.hpp"
#include "platform.hpp"
#include "service_client.hpp"

namespace tolvera {
namespace {

constexpr std::int64_t kSlotCount = 10;

// Ends a derived context on every way out, so that nothing it started outlives the request.
struct CancelOnExit {
    ContextPtr ctx;
    ~CancelOnExit() { ctx->cancel(); }
};

}  // namespace

std::string Companion::executeArdenix(bridgeSession& session, const ardenixRequest& request) {
    CancelOnExit budget{Context::withTimeout(ctx, kArdenixRequestBudget)};
    std::string failure;

    if (auto gate = ensureBridgeSession(budget.ctx, session, request.slot); !gate) failure = gate.error().code;
    if (failure.empty()) {
        auto release = Snapshot().Release;
        if (!release || release->RPGID != kArdenixReleaseId) failure = code::kOfficialMapRequired;
    }

    std::string path = kArdenixSlotsPath;
    if (request.op != "R") path += "/" + std::to_string(request.slot);

    std::optional<nlohmann::json> body;
    if (request.op == "S" && failure.empty()) {
        auto known = session.slotVersions.find(request.slot);
        if (known == session.slotVersions.end() || session.reloadRequired) {
            failure = code::kRefreshRequired;
        } else if (auto id = randomBytes(16); !id) {
            failure = code::kLocalFailure;
        } else {
            // nlohmann's objects keep their keys sorted, which is the order the service expects.
            body = nlohmann::json{{"codes", request.codes},
                                  {"level", request.level},
                                  {"player_name", request.playerName},
                                  {"request_id", hexLower(*id)},
                                  {"version", known->second}};
        }
    }

    ardenixResponse answer;
    if (failure.empty()) {
        ApiResult r = api(budget.ctx, path, session.sessionToken, body, &answer);
        if (request.op == "S" && !r.ok() && r.status == 0) {
            // No answer at all: the save may or may not have landed, so the very same body (and
            // request id) goes once more and the service can recognise it.
            answer = {};
            r = api(budget.ctx, path, session.sessionToken, body, &answer);
        }
        if (!r.ok()) {
            failure = bridgeError(r.status).code;
            if (r.status == 401) {
                session.sessionKey.clear();
                session.sessionToken.clear();
            }
            if (request.op == "S") session.reloadRequired = true;
        }
    }

    auto script = ardenixScript(failure, request, failure.empty() ? answer : ardenixResponse{});
    if (!script) {
        session.reloadRequired = true;
        script = ardenixScript(code::kInvalidServerResponse, request, ardenixResponse{});
        return script ? *script : std::string();
    }
    if (failure.empty()) {
        if (request.op == "R") {
            std::map<std::int64_t, std::int64_t> versions;
            for (std::int64_t n = 1; n <= kSlotCount; ++n) versions[n] = 0;
            for (const auto& s : answer.Slots) versions[s.Slot] = s.Version;
            session.slotVersions = std::move(versions);
            session.reloadRequired = false;
        } else if (request.op == "S") {
            session.slotVersions[request.slot] = answer.Version;
        }
    }
    return *script;
}

void Companion::runArdenixBridge() {
    auto fileBridge = bridgeDirectory();
    if (!fileBridge) return;
    const auto folder = fileBridge->parent_path() / kArdenixFolderName;
    if (!platform::createDirectories(folder)) return;
    cleanupBridgeFiles(folder);

    bridgeSession session;
    ardenixSeen guard;
    std::map<std::string, Context::Clock::time_point> answered;
    {
        Ticker ticker(kArdenixPollPeriod);
        while (ticker.wait(*ctx)) {
            {
                std::shared_lock work(bridgeWork);
                auto claimed = claimBridgeRequest(folder);
                if (claimed && *claimed) {
                    const std::string& bytes = **claimed;
                    if (auto ack = ardenixAcknowledgement(bytes)) {
                        removeBridgeAnswers(folder, *ack);
                        continue;  // an acknowledgement ends the tick, sweep included
                    }
                    auto request = parseArdenixRequest(bytes);
                    if (!request) {
                        setBridgeStatus(kArdenixStatusUnparsable);
                    } else {
                        auto fresh = guard.accept(request->nonce, request->op, request->playerName, request->slot,
                                                  request->level, request->codes);
                        if (!fresh) setBridgeStatus(fresh.error().text);
                        if (fresh && *fresh) {
                            std::string script = executeArdenix(session, *request);
                            answered[request->nonce] = bridgeClock();
                            if (!script.empty() && writeBridgeRaw(folder, request->nonce, script))
                                setBridgeStatus(kArdenixStatusHandled + request->op);
                        }
                    }
                }
            }
            const auto now = bridgeClock();
            std::erase_if(answered, [&](const auto& entry) {
                if (now - entry.second <= kArdenixAnswerLifetime) return false;
                removeBridgeAnswers(folder, entry.first);
                return true;
            });
        }
    }
    // After the ticker has stopped: a request or answer left now would never be served.
    cleanupBridgeFiles(folder);
}

}  // namespace tolvera
