// The page's life on this thread with a stand-in web host: what it does with a page hidden while an
// action runs, a newer runtime, a creation that hangs or is refused at once, a report of a host it
// has let go, and the telling of a page that keeps failing. The test's own loop runs the timers and
// the host's reports, as the program's loop does.

#include <windows.h>

#include <WebView2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dpi.hpp"
#include "notice_panel.hpp"
#include "page_life.hpp"
#include "platform/win32.hpp"
#include "shell_stand_in.hpp"
#include "support/eventually.hpp"
#include "webview2_loader.hpp"
#include "webview2_texts.hpp"
#include "webview_diagnosis.hpp"

namespace tolvera::wintest {
namespace {

using namespace std::chrono_literals;
using win32shell::PageLife;
using win32shell::PageLifeParts;
using win32shell::PageNotice;
using win32shell::PageTimes;

void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Runs this thread's loop until `ready` holds.
bool pumpUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = 15s) {
    return test::eventually([&] {
        pump();
        return ready();
    }, limit);
}

// Every timer short but the ones a test is about.
PageTimes quickTimes() {
    return {.releaseAfterHidden = 50ms, .busyReleaseBound = 60s, .loadingAfter = 20ms, .creationBound = 60s,
            .firstBackOff = 20ms, .retries = 2, .browserExitBound = 2s};
}

// A page's life with the stand-in host, and what it told.
struct Life {
    explicit Life(PageTimes times = quickTimes()) : times(times) {}

    PageLifeParts parts() {
        PageLifeParts p;
        p.newWebHost = [record = record]() -> Result<std::unique_ptr<win32shell::WebHost>> {
            return std::make_unique<StandInHost>(record);
        };
        p.times = times;
        p.onMessage = [this](const std::string& json) { messages.push_back(json); };
        p.onNotice = [this](const std::optional<PageNotice>& n) { notice = n; };
        p.onKeepsFailing = [this] { ++keepsFailing; };
        p.onBuilt = [this] { ++built; };
        return p;
    }
    void start() {
        life = std::make_unique<PageLife>(nullptr, parts());
        life->shown();
    }

    int count(int StandInRecord::*field) const {
        std::lock_guard lock(record->mu);
        return (*record).*field;
    }
    bool createdAll() const {
        std::lock_guard lock(record->mu);
        return record->created == record->builds;
    }
    // The page of the moment hands over its values, from inside the host's report as the runtime
    // delivers it.
    void fromPage(const std::string& json) const {
        HWND page;
        {
            std::lock_guard lock(record->mu);
            page = record->window;
        }
        SendMessageW(page, kPageMessage, 0, reinterpret_cast<LPARAM>(&json));
    }
    win32shell::WebHostEvents eventsOfTheCurrentHost() const {
        std::lock_guard lock(record->mu);
        return record->events;
    }

    PageTimes times;
    std::shared_ptr<StandInRecord> record = std::make_shared<StandInRecord>();
    std::unique_ptr<PageLife> life;
    std::vector<std::string> messages;
    std::optional<PageNotice> notice;
    int keepsFailing = 0;
    int built = 0;
};

// A page hidden in the middle of an action is not suspended (a suspended page could not say that
// the action has answered) and goes once the action answers, or after its bound all the same; the
// page built afresh gets what the old one last handed over.
TEST(PageLifeHidden, ABusyPageRunsOnUntilItsActionAnswersOrItsBoundAndThenGoesKeepingItsValues) {
    struct Case {
        const char* name;
        bool busy;
        bool answers;  // the action answers while the window is hidden
        std::chrono::milliseconds bound;
        int suspends;
    };
    const std::vector<Case> cases = {
        {"a page at rest", false, false, 60s, 1},
        {"a busy page whose action answers", true, true, 60s, 0},
        {"a busy page whose action never answers", true, false, 200ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageTimes times = quickTimes();
        times.busyReleaseBound = c.bound;
        Life page(times);
        page.start();
        ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::created) == 1; }));
        page.fromPage(std::string(R"({"keep":{"alert":"남은 알림","busy":)") + (c.busy ? "true" : "false") + "}}");
        page.life->hidden();
        EXPECT_EQ(page.count(&StandInRecord::suspends), c.suspends);
        if (c.answers) {
            // A round trip through the loop first: the release, had it been due, would be queued.
            pump();
            EXPECT_EQ(page.count(&StandInRecord::released), 0);
            page.fromPage(R"({"keep":{"alert":"남은 알림","busy":false}})");
        }
        ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::released) == 1; }, 10s));
        EXPECT_EQ(page.count(&StandInRecord::live), 0);

        page.life->shown();
        ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::created) == 2; }));
        std::lock_guard lock(page.record->mu);
        EXPECT_NE(page.record->documentScript.find(L"남은 알림"), std::wstring::npos);
    }
}

// A newer runtime takes a hidden page at once only when no action of it runs; a busy one waits as
// a hide does.
TEST(PageLifeHidden, ANewerRuntimeDoesNotTakeABusyPageBeforeItsActionAnswers) {
    struct Case {
        const char* name;
        bool newRuntimeFirst;  // the runtime's report comes before the hide
    };
    for (const Case c : {Case{"reported while hidden", false}, Case{"reported before the hide", true}}) {
        SCOPED_TRACE(c.name);
        Life page;
        page.start();
        ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::created) == 1; }));
        page.fromPage(R"({"keep":{"busy":true}})");
        auto events = page.eventsOfTheCurrentHost();
        if (c.newRuntimeFirst) events.onNewRuntime();
        page.life->hidden();
        if (!c.newRuntimeFirst) events.onNewRuntime();
        pump();
        EXPECT_EQ(page.count(&StandInRecord::released), 0);
        page.fromPage(R"({"keep":{"busy":false}})");
        EXPECT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::released) == 1; }));
    }
    // At rest, it goes at once.
    Life page;
    page.start();
    ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::created) == 1; }));
    page.life->hidden();
    page.eventsOfTheCurrentHost().onNewRuntime();
    EXPECT_EQ(page.count(&StandInRecord::released), 1);
}

// A creation that hangs mostly hangs again: the player reads why after the first bound, with the
// button, while the tries go on; the button starts one at once.
TEST(PageLifeCreation, AHangingCreationIsToldAfterItsFirstBoundAndTryingAgainStartsAtOnce) {
    PageTimes times = quickTimes();
    times.creationBound = 200ms;
    times.firstBackOff = 60s;  // the next try in the background would come only much later
    Life page(times);
    page.record->holdCreation = true;
    page.start();
    ASSERT_TRUE(pumpUntil([&] { return page.notice == PageNotice{win32shell::kLoadingText, false}; }));
    ASSERT_TRUE(pumpUntil([&] { return page.notice == PageNotice{win32shell::kCreationTimedOutText, true}; }, 10s))
        << (page.notice ? page.notice->text : "no notice");
    EXPECT_EQ(page.count(&StandInRecord::builds), 1);

    {
        std::lock_guard lock(page.record->mu);
        page.record->holdCreation = false;
    }
    pump();  // the hung host's end has been heard: nothing holds the next try back
    page.life->retry();
    EXPECT_EQ(page.count(&StandInRecord::builds), 2);
    ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::created) == 1; }));
    EXPECT_EQ(page.notice, std::nullopt);
}

// The loader's creation of the environment, answering at once instead of through its completion.
HRESULT refusedWith = S_OK;
int environmentsAsked = 0;
HRESULT STDAPICALLTYPE refusingCreation(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
    ++environmentsAsked;
    return refusedWith;
}

// A result the runtime returns at once is taken as one its completion brings: retried while it may
// pass (security software scanning the runtime at start answers so), told otherwise.
TEST(PageLifeCreation, AResultReturnedAtOnceIsRetriedOrToldAsACompletionsWouldBe) {
    const std::string folder = win::toUtf8(win32shell::webViewUserDataFolder().wstring());
    struct Case {
        HRESULT result;
        int asked;
        std::string told;
    };
    const std::vector<Case> cases = {
        {E_ABORT, 3, win32shell::webViewFailedText(win::hresultText(E_ABORT))},
        {E_ACCESSDENIED, 1, win32shell::userDataFolderDeniedText(folder)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(win::hresultText(c.result));
        refusedWith = c.result;
        environmentsAsked = 0;
        Life page;
        auto parts = page.parts();
        parts.newWebHost = []() -> Result<std::unique_ptr<win32shell::WebHost>> {
            return win32shell::newWebView2Host([]() -> Result<win32shell::WebView2Loader> {
                win32shell::WebView2Loader loader;
                loader.createEnvironment = &refusingCreation;
                return loader;
            });
        };
        page.life = std::make_unique<PageLife>(nullptr, std::move(parts));
        page.life->shown();
        ASSERT_TRUE(pumpUntil([&] { return page.notice && page.notice->retry; }))
            << (page.notice ? page.notice->text : "no notice");
        EXPECT_EQ(page.notice->text, c.told);
        EXPECT_EQ(environmentsAsked, c.asked);
    }
}

// A host once let go may still report (a creation, a failure, a message that the runtime had
// queued): none of it is the current page's.
TEST(PageLifeStale, ReportsOfAHostLetGoAreNotActedOn) {
    Life page;
    page.start();
    ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::created) == 1; }));
    auto old = page.eventsOfTheCurrentHost();
    page.life->hidden();
    ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::released) == 1; }));
    page.life->shown();
    ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::created) == 2; }));
    ASSERT_EQ(page.built, 2);

    old.onMessage(R"({"id":1,"op":"Snapshot"})");
    old.onCreated();
    old.onCreationFailed(E_UNEXPECTED);
    old.onPageFailed(true);
    old.onNewRuntime();
    page.life->hidden();
    page.life->shown();  // a newer runtime taken for this page's would release it at the hide
    pump();
    page.fromPage(R"({"id":2,"op":"Snapshot"})");  // the current page is heard
    EXPECT_EQ(page.messages, std::vector<std::string>{R"({"id":2,"op":"Snapshot"})"});
    EXPECT_EQ(page.built, 2);
    EXPECT_EQ(page.notice, std::nullopt);
    EXPECT_EQ(page.count(&StandInRecord::builds), 2);
    EXPECT_EQ(page.count(&StandInRecord::released), 1);
    EXPECT_EQ(page.count(&StandInRecord::live), 1);
}

// Whoever is told that the page keeps failing may end the page's life while telling it (a box's
// own loop runs a quit): nothing of the life is touched after that. The life lives in a buffer of
// the test's own, filled with a mark once it is destroyed, so that a write after the end shows.
TEST(PageLifeFailing, TellingThatThePageKeepsFailingMayEndTheLifeAndNothingIsWrittenAfter) {
    constexpr unsigned char kMark = 0xA5;
    alignas(PageLife) std::array<unsigned char, sizeof(PageLife)> storage{};
    Life page;
    auto parts = page.parts();
    PageLife* life = nullptr;
    bool ended = false;
    parts.onKeepsFailing = [&] {
        ++page.keepsFailing;
        life->~PageLife();
        std::memset(storage.data(), kMark, storage.size());
        ended = true;
    };
    life = new (storage.data()) PageLife(nullptr, std::move(parts));
    // Ended in any case before the test's own parts go.
    struct End {
        PageLife*& life;
        bool& ended;
        ~End() {
            if (!ended) life->~PageLife();
        }
    } end{life, ended};
    life->shown();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pumpUntil([&] { return page.createdAll(); }));
        HWND current;
        {
            std::lock_guard lock(page.record->mu);
            current = page.record->window;
        }
        SendMessageW(current, kPageFailed, 0, 0);
        if (i < 3) ASSERT_TRUE(pumpUntil([&] { return page.count(&StandInRecord::recoveries) == i + 1; }));
    }
    ASSERT_TRUE(pumpUntil([&] { return ended; }));
    EXPECT_EQ(page.keepsFailing, 1);
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [&](unsigned char b) { return b == kMark; }))
        << "the page's life was written after it ended";
}

// On a screen of another scale the notice's text and its button take that scale's size.
TEST(NoticePanel, TheTextAndTheButtonFollowTheWindowsScale) {
    static const ATOM cls = [] {
        WNDCLASSEXW wc{sizeof wc};
        wc.lpfnWndProc = &DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"tolvera.test.notice";
        return RegisterClassExW(&wc);
    }();
    ASSERT_NE(cls, 0);
    HWND window = CreateWindowExW(0, L"tolvera.test.notice", L"", WS_OVERLAPPEDWINDOW, 0, 0, 1200, 900, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    {
        win32shell::NoticePanel panel;
        panel.create(window, GetModuleHandleW(nullptr));
        for (UINT dpi : {144u, 192u, 96u}) {
            SCOPED_TRACE(dpi);
            panel.dpiChanged(dpi);
            for (int id : {win32shell::kNoticeControlId, win32shell::kRetryControlId}) {
                HWND control = GetDlgItem(window, id);
                auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
                ASSERT_NE(font, nullptr) << id;
                LOGFONTW face{};
                ASSERT_NE(GetObjectW(font, sizeof face, &face), 0) << id;
                EXPECT_EQ(face.lfHeight, -win32shell::scaled(15, dpi)) << id;
            }
            RECT button;
            GetWindowRect(GetDlgItem(window, win32shell::kRetryControlId), &button);
            EXPECT_EQ(button.right - button.left, win32shell::scaled(120, dpi));
        }
    }
    DestroyWindow(window);
}

}  // namespace
}  // namespace tolvera::wintest
