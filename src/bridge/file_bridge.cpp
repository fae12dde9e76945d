#include "bridge/file_bridge.hpp"

#include <atomic>

#include "base/crypto.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_session.hpp"
#include "core/companion.hpp"
#include "platform/files.hpp"
#include "service/service_client.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

std::atomic<FileBridgeRequestHook> requestHookForTesting{nullptr};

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

FileBridge::FileBridge(Companion& companion, Context::Clock::duration pollPeriod)
    : c_(companion),
      loop_(companion, pollPeriod,
            BridgeLoopPart{
                .folderName = kFileBridgeFolderName,
                .shownFolders = &State::FileBridgeFolders,
                .answerLifetime = kAnswerLifetime,
                .showsLookUpFailure = true,
                .noFolderStatus = kBridgeFolderFailed,
                .startStatus = kBridgeWaiting,
                .tookFolders =
                    [this](const std::vector<std::filesystem::path>& all) {
                        MutexLock lock(c_.mu);
                        c_.fileBridgeFolders = all;
                    },
                .handle = [this](const std::filesystem::path& folder,
                                 const std::string& bytes) { return handle(folder, bytes); },
                .afterTick = [this](Context::Clock::time_point now) { forgetOldWrites(now); },
            }) {}

std::string FileBridge::executeBridgeRequest(const std::string& id, const std::string& op, std::int64_t slot) {
    auto failure = [&](std::string_view c) { return "ERROR|" + id + "|" + std::string(c); };

    ContextPtr rctx = Context::withTimeout(c_.ctx, kBridgeRequestBudget);
    const CancelOnExit cancelOnExit(rctx);

    if (auto gate = ensureBridgeSession(c_, rctx, session_, slot); !gate) return failure(gate.error().code);

    const bool write = op.starts_with("BUY") || op.starts_with("SAVE");
    std::string path;
    std::optional<json> body;
    if (op == "SLOTS") {
        path = "/v1/slots";
    } else if (slot > 0) {
        path = "/v1/slots/" + std::to_string(slot);
        if (write) {
            auto known = session_.slotVersions.find(slot);
            if (session_.reloadRequired || known == session_.slotVersions.end() || known->second < 1)
                return failure(code::kReloadRequired);
            if (session_.pendingWrites.size() >= kMaxPendingWrites) return failure(code::kReloadRequired);
            path += "/" + writeVerb(op);
            if (auto pending = session_.pendingWrites.find(id); pending != session_.pendingWrites.end()) {
                if (pending->second.op != op) return failure(code::kNonceReused);
                body = pending->second.body;
            } else if (auto done = session_.finishedWrites.find(id); done != session_.finishedWrites.end()) {
                if (done->second.op != op) return failure(code::kNonceReused);
                return done->second.answer;
            } else {
                auto random = randomBytes(16);
                if (!random) return failure(code::kLocalFailure);
                body = json{{"request_id", hexLower(*random)}, {"version", known->second}};
                session_.pendingWrites.emplace(id, bridgeWrite{op, *body, c_.bridgeClock()});
            }
        }
    } else {
        path = "/v1/ping";
    }

    // A write's answer, kept with its pending entry for a repeat after the entry's time.
    auto remembered = [&](std::string line) {
        if (write) session_.pendingWrites[id].answer = line;
        return line;
    };
    BridgeAnswer answer;
    ApiResult r = api(rctx, path, session_.sessionToken, body, &answer);
    if (write && !r.ok() && r.status == 0) {
        answer = BridgeAnswer{};
        r = api(rctx, path, session_.sessionToken, body, &answer);
        if (!r.ok() && r.status == 0) session_.reloadRequired = true;
    }
    if (!r.ok()) {
        if (r.status == 401) {
            session_.sessionKey.clear();
            session_.sessionToken.clear();
        }
        return remembered(failure(bridgeError(r.status).code));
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
                return remembered(failure(code::kInvalidServerResponse));
            }
            if (s.Slot < 1 || s.Slot > 100 || s.Version < 1 || s.Hero < 0 || s.Level < 0)
                return remembered(failure(code::kInvalidServerResponse));
            session_.slotVersions[s.Slot] = s.Version;
            listed[s.Slot] = s;
        }
        for (std::int64_t n = 1; n <= 3; ++n) {
            auto it = listed.find(n);
            numbers.push_back(it == listed.end() ? 0 : it->second.Hero);
            numbers.push_back(it == listed.end() ? 0 : it->second.Level);
        }
    } else {
        if (answer.version < 1 || answer.values.size() != 9) return remembered(failure(code::kInvalidServerResponse));
        numbers.push_back(answer.version);
        for (const json& v : answer.values) {
            auto n = wholeNumber(v);
            if (!n) return remembered(failure(code::kInvalidServerResponse));
            numbers.push_back(*n);
        }
        session_.slotVersions[slot] = answer.version;
    }
    for (std::int64_t n : numbers)
        if (n < 0 || n > kMaxMapNumber) return remembered(failure(code::kInvalidServerResponse));
    return remembered("OK|" + id + "|" + op + "|" + joinNumbers(numbers));
}

void FileBridge::run() { loop_.run(); }

void runFileBridge(Companion& companion) { FileBridge(companion).run(); }

void setFileBridgeRequestHookForTesting(FileBridgeRequestHook hook) { requestHookForTesting = hook; }

BridgeHandled FileBridge::handle(const std::filesystem::path& folder, const std::string& bytes) {
    BridgeHandled handled;
    auto request = parseBridgeRequest(bytes);
    if (!request) return handled;
    if (auto hook = requestHookForTesting.load()) hook(request->op);
    std::string line = executeBridgeRequest(request->id, request->op, request->slot);
    // The answer goes where its request came from: that is where the game reads.
    if (writeBridgeResponses(c_.ctx, folder, request->id, line)) {
        handled.answered = BridgeHandled::Answer{request->id, c_.bridgeClock()};
        c_.setBridgeStatus(kBridgeHandledPrefix + request->op);
    }
    return handled;
}

void FileBridge::forgetOldWrites(Context::Clock::time_point now) {
    std::erase_if(session_.pendingWrites, [&](const auto& entry) {
        if (now - entry.second.created <= kPendingWriteLifetime) return false;
        if (!entry.second.answer.empty())
            rememberFinishedWrite(session_, entry.first, finishedWrite{entry.second.op, entry.second.answer});
        return true;
    });
}

void clearBridgeFolderAtStop(Companion& companion) {
    companion.onStop = [&companion] {
        std::vector<std::filesystem::path> folders;
        {
            MutexLock lock(companion.mu);
            folders = companion.fileBridgeFolders;
        }
        // Stopped before the loop took its folders: it served none, but an earlier run may have
        // left files where it will look.
        if (folders.empty()) folders = bridgeDirectories().value_or(std::vector<std::filesystem::path>{});
        for (const auto& dir : folders) cleanupBridgeFiles(dir);
    };
}

}  // namespace tolvera
