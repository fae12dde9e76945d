#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// The polling loop both bridges run: it looks up and takes up their folders, clears them, claims
// one request per folder and tick under the bridge-work lock, and sweeps answers after their
// lifetime. What a bridge does with a request, and what it says on the way, is its own part.
namespace tolvera {

class Companion;
struct State;

// What a bridge did with one claimed request.
struct BridgeHandled {
    struct Answer {
        std::string id;
        Context::Clock::time_point at;  // by Companion::bridgeClock
    };
    // An answer was formed for this id: its copies, whatever of them were written, are removed
    // once the lifetime has passed.
    std::optional<Answer> answered;
    // The tick ends here: no further folder is claimed from and nothing is swept until the next.
    bool endsTick = false;
};

// One bridge's part in the loop.
struct BridgeLoopPart {
    std::string_view folderName;                      // under the game's folder in Documents
    std::vector<std::string> State::*shownFolders;    // where the page sees the folders served
    std::chrono::seconds answerLifetime;
    // The statuses the loop sets on the bridge's behalf; false or nullptr: none.
    bool showsLookUpFailure = false;         // the reason there are no candidate folders
    const char* noFolderStatus = nullptr;    // when none of them could be taken up
    const char* startStatus = nullptr;       // when the loop starts ticking
    // Every candidate folder, once looked up, before they are cleared.
    std::function<void(const std::vector<std::filesystem::path>&)> tookFolders;
    // One request's bytes claimed in `folder`.
    std::function<BridgeHandled(const std::filesystem::path& folder, const std::string& bytes)> handle;
    // At the end of a tick that ran whole, after the sweep, with the sweep's moment.
    std::function<void(Context::Clock::time_point now)> afterTick;
};

class BridgeLoop {
public:
    BridgeLoop(Companion& companion, Context::Clock::duration pollPeriod, BridgeLoopPart part);

    // Until the companion's lifetime context ends, a claim in each folder served every poll
    // period. The folders are cleared at the start and on every way out after it, the last time
    // after the ticker has stopped: a request or answer left then would never be served.
    void run();

private:
    Companion& c_;
    Context::Clock::duration pollPeriod_;
    BridgeLoopPart part_;
    // (folder, request id) -> when its answer was formed
    std::map<std::pair<std::filesystem::path, std::string>, Context::Clock::time_point> answered_;
};

}  // namespace tolvera
