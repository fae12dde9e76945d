// What the Windows shell makes of the web view's failures: which failed process earns which
// recovery, when a renderer that stops answering is reloaded, and the text that tells the user why
// no web view could be created.

#include <windows.h>

#include <WebView2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "page_failure.hpp"
#include "page_life.hpp"
#include "platform/win32.hpp"
#include "webview2_texts.hpp"

namespace tolvera::win32shell {
namespace {

using namespace std::chrono_literals;

TEST(WebViewFailure, EachFailedProcessKindHasItsRecovery) {
    struct Case {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        PageRecovery recovery;
    };
    const std::vector<Case> cases = {
        {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, PageRecovery::NewWebView},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, PageRecovery::Reload},
        // One report of a busy renderer is no reason to throw the page away.
        {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, PageRecovery::None},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, PageRecovery::None},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, PageRecovery::None},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, PageRecovery::None},
    };
    for (const auto& c : cases) {
        PageFailurePolicy policy;
        EXPECT_EQ(policy.onFailure(pageFailureOf(c.kind), PageFailurePolicy::Clock::now()), c.recovery) << c.kind;
    }
}

// The runtime repeats its report (about every 15 s) while the renderer stays unresponsive, but only
// while the player gives input; the page's own messages (several a second while its script runs)
// are what says that it answers again. A renderer silent for half a minute is reloaded, whatever
// the reports' interval and however long the player left it alone.
TEST(WebViewFailure, AnUnresponsiveRendererIsReloadedAfterHalfAMinuteOfSilenceAtAnyReportInterval) {
    struct Case {
        std::chrono::seconds interval;
        bool input;  // false: the player leaves the window alone for two minutes after the first report
        std::chrono::seconds reloadAt;  // of the report that earns the reload
    };
    const std::vector<Case> cases = {
        {5s, true, 30s},   {10s, true, 30s},   {15s, true, 30s},   {16s, true, 32s},
        {20s, true, 40s},  {30s, true, 30s},   {5s, false, 120s},  {10s, false, 120s},
        {15s, false, 120s}, {16s, false, 120s}, {20s, false, 120s}, {30s, false, 120s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval.count()) + " s, " + (c.input ? "with input" : "left alone"));
        PageFailurePolicy policy;
        auto origin = PageFailurePolicy::Clock::now();
        std::vector<std::chrono::seconds> reports = {0s};
        auto next = c.input ? c.interval : 120s;
        for (; next <= c.reloadAt + 60s; next += c.interval) reports.push_back(next);
        std::optional<std::chrono::seconds> reloaded;
        for (auto at : reports) {
            if (policy.onFailure(PageFailure::RendererUnresponsive, origin + at) == PageRecovery::Reload) {
                reloaded = at;
                break;
            }
        }
        EXPECT_EQ(reloaded, c.reloadAt);
    }
}

// A message of the page between two reports ends the spell; a reload, or an ended renderer,
// starts the wait again.
TEST(WebViewFailure, ThePagesOwnMessageOrARecoveryStartsTheWaitAgain) {
    struct Step {
        std::chrono::seconds at;
        std::optional<PageFailure> failure;  // none: the page posted a message
        PageRecovery expected;
    };
    using enum PageFailure;
    using enum PageRecovery;
    const std::vector<Step> steps = {
        {0s, RendererUnresponsive, None},   {15s, RendererUnresponsive, None},
        {20s, std::nullopt, None},          // it answered: a new spell
        {25s, RendererUnresponsive, None},  {40s, RendererUnresponsive, None},
        {55s, RendererUnresponsive, Reload},  // 30 s of silence
        {60s, RendererUnresponsive, None},  // after the reload the wait starts again
        {65s, RendererExited, Reload},      {70s, RendererUnresponsive, None},
        {85s, RendererUnresponsive, None},  {100s, RendererUnresponsive, Reload},
    };
    PageFailurePolicy policy;
    auto origin = PageFailurePolicy::Clock::now();
    for (const auto& s : steps) {
        if (!s.failure) {
            policy.pageAnswered();
            continue;
        }
        EXPECT_EQ(policy.onFailure(*s.failure, origin + s.at), s.expected) << s.at.count() << " s";
    }
}

// Not the thread's last error (here "already exists"), which belongs to whatever ran before: what
// the runtime's result says, in the system's words.
TEST(WebViewFailure, TheUserReadsTheResultsOwnTextNotTheLastError) {
    struct Case {
        HRESULT result;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {E_ACCESSDENIED, win::errorText(ERROR_ACCESS_DENIED) + " (0x80070005)"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), win::errorText(ERROR_FILE_NOT_FOUND) + " (0x80070002)"},
        {HRESULT(0x8FFF0001), "0x8FFF0001"},  // no text for it: the code alone
    };
    for (const auto& c : cases) {
        SetLastError(ERROR_ALREADY_EXISTS);
        EXPECT_EQ(creationFailedTextOf(c.result, L""),
                  "웹 화면을 만들지 못했습니다: " + c.detail +
                      "\n\n\"다시 시도\"를 누르세요. 그래도 안 되면 Microsoft Edge WebView2 런타임을 다시 설치하세요. "
                      "맵의 저장과 불러오기는 그동안에도 계속됩니다.")
            << std::hex << c.result;
    }
    // A Windows error wrapped as a result is told, not its code alone.
    EXPECT_NE(win::hresultText(E_ACCESSDENIED), "0x80070005");
}

// Which results are worth another try a little later, and what the player reads about the others.
TEST(WebViewFailure, TransientResultsAreRetriedAndADeniedFolderIsNamedRatherThanAReinstallAdvised) {
    struct Case {
        HRESULT result;
        bool transient;
    };
    const std::vector<Case> cases = {
        {HRESULT_FROM_WIN32(ERROR_INVALID_STATE), true},  // the folder still held by an earlier browser
        {HRESULT_FROM_WIN32(ERROR_BUSY), true},
        {HRESULT_FROM_WIN32(ERROR_TIMEOUT), true},
        {E_FAIL, true},
        {E_ABORT, true},
        {E_ACCESSDENIED, false},
        {E_UNEXPECTED, false},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
    };
    for (const auto& c : cases) EXPECT_EQ(transientCreationResult(c.result), c.transient) << std::hex << c.result;

    const std::wstring folder = L"C:\\Users\\플레이어\\AppData\\Local\\TolveraReforgedCompanion\\WebView2";
    // Both results the runtime gives for a user-data folder it cannot use.
    for (HRESULT result : {E_ACCESSDENIED, E_UNEXPECTED}) {
        std::string denied = creationFailedTextOf(result, folder);
        EXPECT_NE(denied.find(win::toUtf8(folder)), std::string::npos) << denied;
        EXPECT_EQ(denied.find("다시 설치"), std::string::npos) << denied;
    }
    EXPECT_EQ(creationFailedTextOf(HRESULT_FROM_WIN32(ERROR_TIMEOUT), folder), kCreationTimedOutText);
    // Both ways to install the runtime, the one that needs no connection too.
    EXPECT_NE(std::string(kRuntimeMissingText).find("Evergreen Bootstrapper"), std::string::npos);
    EXPECT_NE(std::string(kRuntimeMissingText).find("Standalone Installer"), std::string::npos);
}

}  // namespace
}  // namespace tolvera::win32shell
