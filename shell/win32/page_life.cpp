// The page's whole life in the window, on the UI thread: build on show, release after a hidden
// spell, a bounded and retried creation, recovery of a failed page, and what the window says
// while there is no page. Timers and the runtime's reports reach it through the thread's own
// message loop, never a loop of its own.

#include "page_life.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/win32.hpp"
#include "webview2_texts.hpp"

namespace tolvera::win32shell {

namespace {

constexpr const wchar_t* kTimerClass = L"tolvera.page-life";
// Posted to the timer window: a released host's browser process has ended (lParam: the host).
constexpr UINT kHostGone = WM_APP + 1;
// Posted to the timer window: the page failed (wParam: the browser process went with it).
constexpr UINT kPageFailedLater = WM_APP + 2;
// Posted to the timer window: the host's start was answered at once with a failure (wParam: the
// result, lParam: the build it belongs to).
constexpr UINT kCreationFailedLater = WM_APP + 3;

constexpr HRESULT kFolderInUse = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);  // 0x8007139F
constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);                  // 0x800700AA
constexpr HRESULT kTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);           // 0x800705B4

}  // namespace

bool transientCreationResult(HRESULT result) {
    // E_ABORT: the program aborts a creation only by letting go of it, whose report it ignores;
    // one that reaches here the runtime decided on its own.
    return result == kFolderInUse || result == kBusy || result == kTimedOut || result == E_FAIL || result == E_ABORT;
}

std::string creationFailedTextOf(HRESULT result, const std::wstring& folder) {
    // Both mean a user-data folder the runtime cannot use: its rights, not a reinstall, mend that.
    if ((result == E_ACCESSDENIED || result == E_UNEXPECTED) && !folder.empty()) {
        return userDataFolderDeniedText(win::toUtf8(folder));
    }
    if (result == kTimedOut) return kCreationTimedOutText;
    return webViewFailedText(win::hresultText(result));
}

PageLife::PageLife(HWND parent, PageLifeParts parts)
    : parent_(parent), parts_(std::move(parts)), self_(std::make_shared<PageLife*>(this)) {
    static const ATOM cls = [] {
        WNDCLASSEXW wc{sizeof wc};
        wc.lpfnWndProc = &PageLife::timerProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kTimerClass;
        return RegisterClassExW(&wc);
    }();
    (void)cls;
    timers_ = CreateWindowExW(0, kTimerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (timers_) SetWindowLongPtrW(timers_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

PageLife::~PageLife() {
    *self_ = nullptr;
    if (timers_) {
        SetWindowLongPtrW(timers_, GWLP_USERDATA, 0);
        DestroyWindow(timers_);
    }
    // The program ends: each host's own end closes its web view and waits for its browser process.
    host_.reset();
    leaving_.clear();
}

void PageLife::shown() {
    visible_ = true;
    killTimer(kRelease);
    killTimer(kBusyBound);
    switch (state_) {
    case State::Absent:
    case State::Failed:
        // A failure is tried again at every show, as the window says.
        attempt_ = 0;
        build();
        break;
    case State::Live:
        host_->setShown(true);
        break;
    case State::Building:
    case State::Waiting:
        break;
    }
}

void PageLife::hidden() {
    visible_ = false;
    switch (state_) {
    case State::Live:
        host_->setShown(false);
        // A suspended page could not say that its action has answered; a busy one runs on, within
        // its bound.
        if (!kept_.busy()) host_->suspend();
        if (newRuntime_ && kept_.mayRelease(visible_)) {
            release();
            return;
        }
        setTimer(kRelease, parts_.times.releaseAfterHidden);
        setTimer(kBusyBound, parts_.times.busyReleaseBound);
        break;
    case State::Building:
        setTimer(kRelease, parts_.times.releaseAfterHidden);
        break;
    case State::Waiting:
        // Nobody waits for a retry behind a hidden window: the next show starts afresh.
        killTimer(kBackOff);
        killTimer(kLoading);
        killTimer(kExitBound);
        state_ = State::Absent;
        notice(std::nullopt);
        break;
    case State::Absent:
    case State::Failed:
        break;
    }
}

void PageLife::retry() {
    if (!notice_ || !notice_->retry) return;
    // A creation still tried behind the notice gives way to the player's own try.
    if (state_ == State::Building) {
        killTimer(kBound);
        if (host_) letGo(std::move(host_));
    }
    killTimer(kBackOff);
    attempt_ = 0;
    build();
}

void PageLife::pageFailed(bool browserGone) {
    // Reported from inside the web view's own event, where it may be neither closed nor reloaded.
    if (timers_) PostMessageW(timers_, kPageFailedLater, browserGone ? 1 : 0, 0);
}

void PageLife::newRuntimeAvailable() {
    // Every build makes a new environment, which takes the newest runtime; one behind a hidden
    // window goes now rather than after the usual wait. A page in use is left alone.
    newRuntime_ = true;
    if (state_ == State::Live && kept_.mayRelease(visible_)) release();
}

void PageLife::resize(const RECT& client) {
    client_ = client;
    if (host_) host_->resize(client);
}

void PageLife::parentMoved() {
    if (host_) host_->parentMoved();
}

void PageLife::focus() {
    if (host_ && state_ == State::Live) host_->focus();
}

void PageLife::post(const std::string& json) {
    if (host_ && state_ == State::Live) host_->post(json);
}

void PageLife::build() {
    notice(std::nullopt);
    setTimer(kLoading, parts_.times.loadingAfter);
    startBuild();
}

void PageLife::startBuild() {
    killTimer(kBackOff);
    if (!leaving_.empty()) {
        // An earlier browser process still holds the user-data folder: wait for its end.
        state_ = State::Waiting;
        setTimer(kExitBound, parts_.times.browserExitBound);
        return;
    }
    Result<std::unique_ptr<WebHost>> made = parts_.newWebHost();
    if (!made) {
        failWith(made.error().text);
        return;
    }
    host_ = std::move(*made);
    std::weak_ptr<PageLife*> weak = self_;
    // Reports of a host that is no longer the current one are stale. By its build, not its
    // address: a new host may take the memory of one let go.
    const unsigned build = ++build_;
    auto current = [weak, build]() -> PageLife* {
        auto self = weak.lock();
        return self && *self && (*self)->host_ && (*self)->build_ == build ? *self : nullptr;
    };
    WebHostEvents events;
    events.onMessage = [current](const std::string& json) {
        auto* life = current();
        if (!life || life->kept(json)) return;
        if (life->parts_.onMessage) life->parts_.onMessage(json);
    };
    events.onCreated = [current] {
        if (auto* life = current()) life->created();
    };
    events.onCreationFailed = [current, build](HRESULT result) {
        auto* life = current();
        if (!life) return;
        if (life->starting_) {
            // Answered inside start: taken up from the loop, as the runtime's own answer would be.
            PostMessageW(life->timers_, kCreationFailedLater, WPARAM(ULONG(result)), LPARAM(build));
            return;
        }
        life->creationFailed(result);
    };
    events.onPageFailed = [current](bool browserGone) {
        if (auto* life = current()) life->pageFailed(browserGone);
    };
    events.onNewRuntime = [current] {
        if (auto* life = current()) life->newRuntimeAvailable();
    };
    newRuntime_ = false;
    kept_.newPage();
    auto options = parts_.options;
    options.documentScript = keptScript();
    if (parts_.browserArguments) options.browserArguments = parts_.browserArguments();
    host_->resize(client_);
    host_->setShown(visible_);
    state_ = State::Building;
    setTimer(kBound, parts_.times.creationBound);
    starting_ = true;
    auto started = host_->start(parent_, options, std::move(events));
    starting_ = false;
    if (!started) {
        killTimer(kBound);
        host_.reset();
        failWith(started.error().text);
    }
}

void PageLife::created() {
    killTimer(kBound);
    killTimer(kLoading);
    state_ = State::Live;
    attempt_ = 0;
    notice(std::nullopt);
    host_->resize(client_);
    host_->setShown(visible_);
    if (!visible_) host_->suspend();
    if (parts_.onBuilt) parts_.onBuilt();
    if (!visible_) {
        setTimer(kRelease, parts_.times.releaseAfterHidden);
        setTimer(kBusyBound, parts_.times.busyReleaseBound);
    }
}

void PageLife::creationFailed(HRESULT result) {
    // The runtime goes with the session: nothing to try again or tell.
    if (ending_) return;
    killTimer(kBound);
    std::wstring folder = host_ ? host_->userDataFolder() : std::wstring();
    std::fprintf(stderr, "the web view could not be created: %s\n", win::hresultText(result).c_str());
    if (host_) letGo(std::move(host_));
    if (!visible_) {
        // Built again when the window shows.
        killTimer(kLoading);
        state_ = State::Absent;
        return;
    }
    if (transientCreationResult(result) && attempt_ < parts_.times.retries) {
        auto wait = parts_.times.firstBackOff * (1 << attempt_);
        ++attempt_;
        state_ = State::Waiting;
        setTimer(kBackOff, wait);
        // A creation that hung once mostly hangs again: the player reads why now, not after every
        // try has had its bound, and may try again; the tries go on behind the notice.
        if (result == kTimedOut) {
            killTimer(kLoading);
            notice(PageNotice{creationFailedTextOf(result, folder), true});
        }
        return;
    }
    failWith(creationFailedTextOf(result, folder));
}

void PageLife::failWith(std::string text) {
    killTimer(kLoading);
    killTimer(kBound);
    state_ = State::Failed;
    notice(PageNotice{std::move(text), true});
}

void PageLife::release() {
    killTimer(kRelease);
    killTimer(kBusyBound);
    killTimer(kBound);
    killTimer(kLoading);
    if (host_) letGo(std::move(host_));
    state_ = State::Absent;
    notice(std::nullopt);
}

void PageLife::letGo(std::unique_ptr<WebHost> host) {
    WebHost* raw = host.get();
    leaving_.push_back(std::move(host));
    HWND timers = timers_;
    // Forgotten from the loop, not from inside the host's own report.
    raw->release([timers, raw] { PostMessageW(timers, kHostGone, 0, reinterpret_cast<LPARAM>(raw)); });
}

void PageLife::browserGone() {
    killTimer(kExitBound);
    if (state_ == State::Waiting && !timerSet(kBackOff)) startBuild();
}

// The page hands its own values over as {"keep": {...}} whenever they change.
bool PageLife::kept(const std::string& json) {
    if (!kept_.takeMessage(json)) return false;
    // An action that answered while the window was hidden lets the release go ahead.
    if (kept_.mayRelease(visible_) && state_ == State::Live && !timerSet(kRelease)) setTimer(kRelease, parts_.times.releaseAfterHidden);
    return true;
}

std::wstring PageLife::keptScript() const {
    return win::toWide(kept_.script(parts_.snapshot ? parts_.snapshot() : std::string())).value_or(L"");
}

void PageLife::notice(std::optional<PageNotice> n) {
    if (n == notice_) return;
    notice_ = std::move(n);
    if (parts_.onNotice) parts_.onNotice(notice_);
}

void PageLife::setTimer(Timer id, std::chrono::milliseconds after) {
    if (timers_) SetTimer(timers_, id, UINT(std::max<long long>(after.count(), USER_TIMER_MINIMUM)), nullptr);
    pending_[id] = true;
}

void PageLife::killTimer(Timer id) {
    if (timers_) KillTimer(timers_, id);
    pending_[id] = false;
}

bool PageLife::timerSet(Timer id) const { return pending_[id]; }

void PageLife::onTimer(Timer id) {
    killTimer(id);
    switch (id) {
    case kRelease:
        // A page in the middle of an action keeps running until the action has answered.
        if ((state_ == State::Live || state_ == State::Building) && kept_.mayRelease(visible_)) release();
        break;
    case kLoading:
        if (state_ == State::Building || state_ == State::Waiting) notice(PageNotice{kLoadingText, false});
        break;
    case kBound:
        // Given up: whatever the runtime still makes for it is closed as it comes.
        if (state_ == State::Building) creationFailed(kTimedOut);
        break;
    case kBackOff:
        if (state_ == State::Waiting) startBuild();
        break;
    case kBusyBound:
        // The action has not answered within its bound: the page goes all the same, and a page
        // built afresh gets what this one last handed over.
        if (!visible_ && (state_ == State::Live || state_ == State::Building)) {
            std::fprintf(stderr, "a hidden page still busy is released\n");
            release();
        }
        break;
    case kExitBound:
        // The runtime never said: go on all the same; a folder still held fails the creation,
        // which is retried.
        std::fprintf(stderr, "an earlier browser process did not report its end\n");
        leaving_.clear();
        if (state_ == State::Waiting) startBuild();
        break;
    case kTimerCount:
        break;
    }
}

LRESULT CALLBACK PageLife::timerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* life = reinterpret_cast<PageLife*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!life) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_TIMER:
        life->onTimer(Timer(wParam));
        return 0;
    case kHostGone: {
        auto* raw = reinterpret_cast<WebHost*>(lParam);
        auto found = std::find_if(life->leaving_.begin(), life->leaving_.end(), [&](auto& h) { return h.get() == raw; });
        if (found == life->leaving_.end()) return 0;
        life->leaving_.erase(found);
        if (life->leaving_.empty()) life->browserGone();
        return 0;
    }
    case kPageFailedLater: {
        bool browserGone = wParam != 0;
        if (life->ending_ || !life->host_ || life->state_ != State::Live) return 0;
        if (!life->visible_) {
            // Nothing is rebuilt behind a hidden window: the next show builds the page afresh.
            life->release();
            return 0;
        }
        if (!life->recoveries_.take(RecoveryBudget::Clock::now())) {
            std::fprintf(stderr, "%s\n", kPageKeepsFailingLine.data());
            if (std::exchange(life->toldKeepsFailing_, true)) return 0;
            // Last, and from a copy: whoever is told may end this life meanwhile.
            if (auto tell = life->parts_.onKeepsFailing) tell();
            return 0;
        }
        if (!browserGone) {
            life->host_->reload();
            return 0;
        }
        life->release();
        life->attempt_ = 0;
        life->build();
        return 0;
    }
    case kCreationFailedLater:
        if (unsigned(lParam) == life->build_ && life->host_ && life->state_ == State::Building) {
            life->creationFailed(HRESULT(ULONG(wParam)));
        }
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace tolvera::win32shell
