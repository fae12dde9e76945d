#include "bridge/bridge_loop.hpp"

#include "bridge/bridge.hpp"
#include "bridge/bridge_folders.hpp"
#include "core/companion.hpp"

namespace tolvera {
namespace {

// A bridge loop's status while a folder blocks the hand-off: the blocked text after every claim
// that says so, the waiting status after the first one that no longer does, otherwise nothing.
class BlockedHandOff {
public:
    std::optional<std::string> statusAfter(const Result<std::optional<std::string>>& claimed);

private:
    bool blocked_ = false;
};

std::optional<std::string> BlockedHandOff::statusAfter(const Result<std::optional<std::string>>& claimed) {
    if (!claimed && isBridgeBlocked(claimed.error())) {
        blocked_ = true;
        return claimed.error().text;
    }
    if (!blocked_) return std::nullopt;
    blocked_ = false;
    return std::string(kBridgeWaiting);
}

}  // namespace

BridgeLoop::BridgeLoop(Companion& companion, Context::Clock::duration pollPeriod, BridgeLoopPart part)
    : c_(companion), pollPeriod_(pollPeriod), part_(std::move(part)) {}

void BridgeLoop::run() {
    auto folders = BridgeFolders::lookUp(part_.folderName);
    if (!folders) {
        if (part_.showsLookUpFailure) c_.setBridgeStatus(folders.error().text);
        return;
    }
    const auto all = folders->all();
    if (part_.tookFolders) part_.tookFolders(all);
    // Requests and answers of an earlier run, in every folder the game may write to.
    for (const auto& dir : all) cleanupBridgeFiles(dir);
    struct CleanupOnExit {
        const std::vector<std::filesystem::path>& folders;
        ~CleanupOnExit() {
            for (const auto& dir : folders) cleanupBridgeFiles(dir);
        }
    } cleanupOnExit{all};

    folders->takeUpDue(Context::Clock::now());
    if (folders->served().empty()) {
        if (part_.noFolderStatus) c_.setBridgeStatus(part_.noFolderStatus);
        return;
    }
    showServedFolders(c_, part_.shownFolders, *folders);
    if (part_.startStatus) c_.setBridgeStatus(part_.startStatus);

    Ticker ticker(pollPeriod_);
    std::map<std::filesystem::path, BlockedHandOff> handOffs;
    while (ticker.wait(*c_.ctx)) {
        // A game folder that appeared in the other Documents folder since: served from now on.
        if (folders->takeUpDue(Context::Clock::now())) showServedFolders(c_, part_.shownFolders, *folders);
        bool ended = false, endsTick = false;
        for (const auto& folder : folders->served()) {
            ReaderLock work(c_.bridgeWork);
            // A restart may have ended the program's run while this loop waited for the lock.
            if ((ended = c_.ctx->done())) break;
            auto claimed = claimBridgeRequest(folder);
            if (auto status = handOffs[folder].statusAfter(claimed)) c_.setBridgeStatus(std::move(*status));
            if (!claimed || !*claimed) continue;
            BridgeHandled handled = part_.handle(folder, **claimed);
            if (handled.answered) answered_[{folder, handled.answered->id}] = handled.answered->at;
            if ((endsTick = handled.endsTick)) break;
        }
        if (ended) break;
        if (endsTick) continue;

        const auto now = c_.bridgeClock();
        std::erase_if(answered_, [&](const auto& entry) {
            if (now - entry.second <= part_.answerLifetime) return false;
            removeBridgeAnswers(entry.first.first, entry.first.second);
            return true;
        });
        if (part_.afterTick) part_.afterTick(now);
    }
}

}  // namespace tolvera
