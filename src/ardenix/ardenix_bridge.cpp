#include "ardenix/ardenix_bridge.hpp"

#include <nlohmann/json.hpp>

#include "ardenix/ardenix_operations.hpp"
#include "base/crypto.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_session.hpp"
#include "core/companion.hpp"
#include "platform/files.hpp"
#include "service/service_client.hpp"

namespace tolvera {

ArdenixBridge::ArdenixBridge(Companion& companion, Context::Clock::duration pollPeriod)
    : c_(companion),
      loop_(companion, pollPeriod,
            BridgeLoopPart{
                .folderName = kArdenixFolderName,
                .shownFolders = &State::ArdenixFolders,
                .answerLifetime = kArdenixAnswerLifetime,
                .handle = [this](const std::filesystem::path& folder,
                                 const std::string& bytes) { return handle(folder, bytes); },
            }) {}

std::string ArdenixBridge::executeArdenix(const ardenixRequest& request) {
    const CancelOnExit budget(Context::withTimeout(c_.ctx, kArdenixRequestBudget));
    // A parsed request holds an operation's letter; anything else has no answer but this one.
    const ArdenixOperation* row = ardenixOperation(request.op);
    if (!row) {
        auto script = ardenixScript(code::kInvalidServerResponse, request, ardenixResponse{});
        return script ? *script : std::string();
    }
    const ArdenixOperation& op = *row;
    std::string failure;

    if (auto gate = ensureBridgeSession(c_, budget.ctx, session_, request.slot); !gate) failure = gate.error().code;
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

void ArdenixBridge::run() { loop_.run(); }

void runArdenixBridge(Companion& companion) { ArdenixBridge(companion).run(); }

BridgeHandled ArdenixBridge::handle(const std::filesystem::path& folder, const std::string& bytes) {
    BridgeHandled handled;
    if (auto ack = ardenixAcknowledgement(bytes)) {
        removeBridgeAnswers(folder, *ack);
        handled.endsTick = true;  // an acknowledgement ends the tick, sweep included
        return handled;
    }
    auto request = parseArdenixRequest(bytes);
    if (!request) {
        c_.setBridgeStatus(kArdenixStatusUnparsable);
        return handled;
    }
    // One guard for both folders: a number already run in the other is a repeat.
    auto fresh = guard_.accept(request->nonce, request->op, request->playerName, request->slot, request->level,
                               request->codes);
    if (!fresh) c_.setBridgeStatus(fresh.error().text);
    if (fresh && *fresh) {
        std::string script = executeArdenix(*request);
        handled.answered = BridgeHandled::Answer{request->nonce, c_.bridgeClock()};
        // The answer goes where its request came from: that is where the game reads.
        if (!script.empty() && writeBridgeRaw(c_.ctx, folder, request->nonce, script))
            c_.setBridgeStatus(kArdenixStatusHandled + request->op);
    }
    return handled;
}

}  // namespace tolvera
