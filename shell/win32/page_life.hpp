#pragma once

// The page's life in the window: built when the window is shown, released a few seconds after it
// hides (the runtime's processes end with it), each creation bounded in time and retried with
// back-off while its failure may pass, and any failure told in the window itself. Nothing here
// ends the program: without a page the companion still runs, its bridges included.

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/page_rules.hpp"
#include "base/error.hpp"
#include "web_host.hpp"

namespace tolvera::win32shell {

// How long each step of the page's life may take; the program's own values by default, shorter
// ones in tests.
struct PageTimes {
    std::chrono::milliseconds releaseAfterHidden{kReleaseAfterHidden};
    // A hidden page in the middle of an action is released after this all the same, keeping what
    // it last handed over: an action that never answers must not keep the runtime's processes.
    std::chrono::milliseconds busyReleaseBound{60000};
    // How long creation may take before the window says it is loading.
    std::chrono::milliseconds loadingAfter{400};
    // Environment plus controller; a creation that never completes is given up after this, the
    // player told, and tried again behind the notice.
    std::chrono::milliseconds creationBound{60000};
    // The wait before the first retry, doubled for each further one.
    std::chrono::milliseconds firstBackOff{1000};
    int retries = 3;
    // At most this long for the runtime to report an earlier browser process gone before a new
    // creation starts all the same.
    std::chrono::milliseconds browserExitBound{10000};
};

// What the window shows in place of the page, drawn natively: a line of loading, or the reason
// there is no page with a button to try again.
struct PageNotice {
    std::string text;
    bool retry = false;
    bool operator==(const PageNotice&) const = default;
};

// The result of a creation that may pass if tried again a little later: the user-data folder still
// held by an earlier browser process, a runtime being updated, a time-out inside the runtime, or a
// creation that the runtime aborted by itself.
bool transientCreationResult(HRESULT result);

// The Korean text for a creation that failed with `result`; `folder` is the user-data folder.
std::string creationFailedTextOf(HRESULT result, const std::wstring& folder);

struct PageLifeParts {
    // A new web host, or the text (for the user) of why none can run here (no runtime, one too
    // old, no loader). Asked again at every build: a runtime installed meanwhile is found.
    std::function<Result<std::unique_ptr<WebHost>>()> newWebHost;
    WebHostOptions options;
    PageTimes times;
    // Messages of the page.
    std::function<void(const std::string& json)> onMessage;
    // What the window shows in place of the page; nothing once the page is there.
    std::function<void(const std::optional<PageNotice>&)> onNotice;
    // A live page failed again and again: told once by the shell, from its own loop (this is
    // called from inside the page's life, which may not be there once the telling returns).
    std::function<void()> onKeepsFailing;
    // The page was built (the web view is there); for the shell to size and focus it.
    std::function<void()> onBuilt;
    // The additional browser arguments for the next build's environment (none when unset).
    std::function<std::wstring()> browserArguments;
    // The latest state record (Snapshot's JSON text), handed to a page built afresh so that it
    // shows at once what the old one showed; empty when there is none.
    std::function<std::string()> snapshot;
};

// Every call on the UI thread, whose message loop runs the timers and the runtime's reports.
class PageLife {
public:
    PageLife(HWND parent, PageLifeParts parts);
    ~PageLife();
    PageLife(const PageLife&) = delete;
    PageLife& operator=(const PageLife&) = delete;

    // The window became visible (shown or restored) / hidden or minimised.
    void shown();
    void hidden();
    // The user asked for another try ("다시 시도"), offered while the notice says so.
    void retry();
    // The runtime's browser process or the page's renderer failed (from inside its event).
    void pageFailed(bool browserGone);
    // A newer runtime was installed: the next build takes it.
    void newRuntimeAvailable();
    // The session is ending (or, false, did not after all): the runtime's processes go with it,
    // so neither their failure nor a web view that cannot be made is anything to act on or tell.
    void sessionEnding(bool ending) { ending_ = ending; }

    void resize(const RECT& client);
    void parentMoved();
    void focus();
    void post(const std::string& json);

private:
    enum class State { Absent, Building, Live, Waiting, Failed };
    enum Timer : UINT_PTR { kRelease = 1, kLoading, kBound, kBackOff, kExitBound, kBusyBound, kTimerCount };

    void build();
    void startBuild();
    void created();
    void creationFailed(HRESULT result);
    void failWith(std::string text);
    void release();
    void letGo(std::unique_ptr<WebHost> host);
    void browserGone();
    void notice(std::optional<PageNotice> n);
    void setTimer(Timer id, std::chrono::milliseconds after);
    void killTimer(Timer id);
    bool timerSet(Timer id) const;
    void onTimer(Timer id);
    static LRESULT CALLBACK timerProc(HWND, UINT, WPARAM, LPARAM);

    HWND parent_;
    HWND timers_ = nullptr;
    PageLifeParts parts_;
    State state_ = State::Absent;
    bool visible_ = false;
    bool newRuntime_ = false;
    bool ending_ = false;
    int attempt_ = 0;  // retries of the creation under way
    bool starting_ = false;  // inside the current host's start
    unsigned build_ = 0;  // counts the hosts started, so that a late report finds its own
    bool pending_[kTimerCount] = {};  // which timers are set
    RECT client_{};
    std::unique_ptr<WebHost> host_;
    // Hosts being released whose browser process has not reported its end yet; a new creation
    // waits for them, since that process holds the user-data folder.
    std::vector<std::unique_ptr<WebHost>> leaving_;
    std::shared_ptr<PageLife*> self_;  // the hosts' reports find this life gone through it
    RecoveryBudget recoveries_;
    bool toldKeepsFailing_ = false;
    std::optional<PageNotice> notice_;
    KeptPage kept_;

    bool kept(const std::string& json);
    std::wstring keptScript() const;
};

}  // namespace tolvera::win32shell
