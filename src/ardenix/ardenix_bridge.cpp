#include "ardenix/ardenix_bridge.hpp"

#include <nlohmann/json.hpp>

#include "ardenix/ardenix_operations.hpp"
#include "base/crypto.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_folders.hpp"
#include "bridge/bridge_session.hpp"
#include "bridge/file_bridge.hpp"
#include "core/companion.hpp"
#include "platform/files.hpp"
#include "service/service_client.hpp"

namespace tolvera {
namespace {

// Ends a derived context on every way out, so that nothing it started outlives the request.
struct CancelOnExit {
    ContextPtr ctx;
    ~CancelOnExit() { ctx->cancel(); }
};

}  // namespace

ArdenixBridge::ArdenixBridge(Companion& companion, Context::Clock::duration pollPeriod)
    : c_(companion), pollPeriod_(pollPeriod) {}

std::string ArdenixBridge::executeArdenix(const ardenixRequest& request) {
    CancelOnExit budget{Context::withTimeout(c_.ctx, kArdenixRequestBudget)};
    std::string failure;
    // Only a parsed request comes here, and its header holds an operation's letter.
    const ArdenixOperation& op = *ardenixOperation(request.op);

    if (auto gate = c_.ensureBridgeSession(budget.ctx, session_, request.slot); !gate) failure = gate.error().code;
    if (failure.empty()) {
        auto release = c_.Snapshot().Release;
        if (!release || release->RPGID != kArdenixReleaseId) failure = code::kOfficialMapRequired;
    }

    std::string path = kArdenixSlotsPath;
    if (op.slotInPath) path += "/" + std::to_string(request.slot);

    std::optional<nlohmann::json> body;
    if (op.carriesCodes && failure.empty()) {
        auto known = session_.slotVersions.find(request.slot);
        if (known == session_.slotVersions.end() || session_.reloadRequired) {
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
        ApiResult r = api(budget.ctx, path, session_.sessionToken, body, &answer);
        if (op.retriedWithoutAnswer && !r.ok() && r.status == 0) {
            // No answer at all: the call may or may not have landed, so the very same body (and
            // request id) goes once more and the service can recognise it.
            answer = {};
            r = api(budget.ctx, path, session_.sessionToken, body, &answer);
        }
        if (!r.ok()) {
            failure = bridgeError(r.status).code;
            if (r.status == 401) {
                session_.sessionKey.clear();
                session_.sessionToken.clear();
            }
            if (op.failureNeedsRefresh) session_.reloadRequired = true;
        }
    }

    auto script = ardenixScript(failure, request, failure.empty() ? answer : ardenixResponse{});
    if (!script) {
        session_.reloadRequired = true;
        script = ardenixScript(code::kInvalidServerResponse, request, ardenixResponse{});
        return script ? *script : std::string();
    }
    if (failure.empty()) op.record(session_, request, answer);
    return *script;
}

void ArdenixBridge::run() {
    auto folders = BridgeFolders::lookUp(kArdenixFolderName);
    if (!folders) return;
    const auto all = folders->all();
    // Requests and answers of an earlier run, in every folder the game may write to.
    for (const auto& dir : all) cleanupBridgeFiles(dir);
    folders->takeUpDue(Context::Clock::now());
    if (folders->served().empty()) return;
    showServedFolders(c_, &State::ArdenixFolders, *folders);

    {
        Ticker ticker(pollPeriod_);
        std::map<std::filesystem::path, BlockedHandOff> handOffs;
        while (ticker.wait(*c_.ctx)) {
            // A game folder that appeared in the other Documents folder since: served from now on.
            if (folders->takeUpDue(Context::Clock::now())) showServedFolders(c_, &State::ArdenixFolders, *folders);
            bool ended = false, acknowledged = false;
            for (const auto& folder : folders->served()) {
                ReaderLock work(c_.bridgeWork);
                // A restart may have ended the program's run while this loop waited for the lock.
                if ((ended = c_.ctx->done())) break;
                auto claimed = claimBridgeRequest(folder);
                if (auto status = handOffs[folder].statusAfter(claimed)) c_.setBridgeStatus(std::move(*status));
                if (!claimed || !*claimed) continue;
                const std::string& bytes = **claimed;
                if (auto ack = ardenixAcknowledgement(bytes)) {
                    removeBridgeAnswers(folder, *ack);
                    acknowledged = true;
                    break;  // an acknowledgement ends the tick, sweep included
                }
                auto request = parseArdenixRequest(bytes);
                if (!request) {
                    c_.setBridgeStatus(kArdenixStatusUnparsable);
                    continue;
                }
                // One guard for both folders: a number already run in the other is a repeat.
                auto fresh = guard_.accept(request->nonce, request->op, request->playerName, request->slot,
                                          request->level, request->codes);
                if (!fresh) c_.setBridgeStatus(fresh.error().text);
                if (fresh && *fresh) {
                    std::string script = executeArdenix(*request);
                    answered_[{folder, request->nonce}] = c_.bridgeClock();
                    // The answer goes where its request came from: that is where the game reads.
                    if (!script.empty() && writeBridgeRaw(c_.ctx, folder, request->nonce, script))
                        c_.setBridgeStatus(kArdenixStatusHandled + request->op);
                }
            }
            if (ended) break;
            if (acknowledged) continue;
            const auto now = c_.bridgeClock();
            std::erase_if(answered_, [&](const auto& entry) {
                if (now - entry.second <= kArdenixAnswerLifetime) return false;
                removeBridgeAnswers(entry.first.first, entry.first.second);
                return true;
            });
        }
    }
    // After the ticker has stopped: a request or answer left now would never be served.
    for (const auto& dir : all) cleanupBridgeFiles(dir);
}

}  // namespace tolvera
