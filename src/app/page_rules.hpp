#pragma once

// The rules of the page's life that both shells follow, whatever their toolkit: when a hidden page
// is released, how often a failed page is brought back, what a page built afresh is handed, what
// the page's files are answered with, and which addresses are the page's own. The shells keep
// only the calls of their toolkit (timers, the web view's own calls).

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/page_assets.hpp"

namespace tolvera {

// How long the window stays hidden before its page is released: a short close and reopen keeps
// the page, a window left in the tray costs no page processes.
inline constexpr std::chrono::seconds kReleaseAfterHidden{5};

// Said (on the error output) when a failed page is not brought back again.
inline constexpr std::string_view kPageKeepsFailingLine = "the page keeps failing; it is not reloaded again";

// A live page that fails more often than kMaxRecoveries within kWindow is left as it is:
// bringing it back over and over would only burn the processor.
class RecoveryBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kWindow = std::chrono::minutes(1);
    static constexpr std::size_t kMaxRecoveries = 3;

    // Whether the page may be brought back at `now`; a recovery allowed is counted.
    bool take(Clock::time_point now);

private:
    std::vector<Clock::time_point> recent_;
};

// The page's own values (a dismissed dialog, the alert line, whether an action runs), as it last
// handed them over; a page built afresh gets them back with the latest state record.
class KeptPage {
public:
    // A message of the page: true when it is the page's {"keep": {...}}, which is then taken here
    // and goes nowhere else.
    bool takeMessage(std::string_view json);
    // The values themselves (an object as JSON text); anything else is ignored.
    void takeValues(std::string_view json);

    // An action of the page runs: its page is not released until the action has answered.
    bool busy() const { return busy_; }
    // A hidden page whose actions have all answered may go.
    bool mayRelease(bool shown) const { return !shown && !busy_; }
    // A new page starts with no action running.
    void newPage() { busy_ = false; }

    // The script that runs before the page's own in every document: the latest state record
    // (`snapshot`, Snapshot's JSON text; empty for none) and the page's kept values.
    std::string script(std::string_view snapshot) const;

private:
    void take(const nlohmann::json& values);

    std::string values_ = "null";
    bool busy_ = false;
};

// What a request for one of the page's files is answered with.
struct PageReply {
    int status;
    std::string_view reason;
    std::string_view mimeType;
    std::span<const unsigned char> body;

    // The reply's headers in the order they are sent, Content-Type first.
    std::array<std::pair<std::string_view, std::string_view>, 4> headers() const;
    // The same headers as one block of lines ("Name: value", CR LF between them).
    std::string headerBlock() const;
};

// The path (with query) of an address on `origin` ("/" for the origin itself), or nothing for any
// other address, a longer host name, a port or a user part after the origin included.
std::optional<std::string> pagePathOn(std::string_view origin, std::string_view uri);

// The reply to a request for `uri`: a file of `assets` on `origin`, or 404 for anything else.
PageReply pageReplyTo(std::span<const PageAsset> assets, std::string_view origin, std::string_view uri);

}  // namespace tolvera
