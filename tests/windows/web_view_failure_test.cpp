// What the Windows shell makes of the web view's failures: which failed process earns which
// recovery, when a renderer that stops answering is reloaded, and the text that tells the user why
// no web view could be created.

#include <windows.h>

#include <WebView2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "page_failure.hpp"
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

// The runtime repeats its report every few seconds while the renderer stays unresponsive.
TEST(WebViewFailure, AnUnresponsiveRendererIsReloadedOnlyWhenItsReportsKeepComingForHalfAMinute) {
    struct Step {
        std::chrono::seconds at;
        PageFailure failure;
        PageRecovery expected;
    };
    using enum PageFailure;
    using enum PageRecovery;
    const std::vector<Step> steps = {
        {0s, RendererUnresponsive, None},    {5s, RendererUnresponsive, None},
        {25s, RendererUnresponsive, None},   // a gap of 20 s: it answered in between, a new spell
        {35s, RendererUnresponsive, None},   {45s, RendererUnresponsive, None},
        {55s, RendererUnresponsive, Reload},  // 30 s of reports
        {60s, RendererUnresponsive, None},   // after the reload the wait starts again
        {65s, RendererExited, Reload},       {70s, RendererUnresponsive, None},
        {80s, RendererUnresponsive, None},   {90s, RendererUnresponsive, None},
        {100s, RendererUnresponsive, Reload},
    };
    PageFailurePolicy policy;
    auto origin = PageFailurePolicy::Clock::now();
    for (const auto& s : steps) EXPECT_EQ(policy.onFailure(s.failure, origin + s.at), s.expected) << s.at.count() << " s";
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
        EXPECT_EQ(webViewFailedText(win::hresultText(c.result)),
                  "웹 화면을 만들지 못했습니다: " + c.detail +
                      "\n\n프로그램을 다시 실행하세요. 그래도 안 되면 Microsoft Edge WebView2 런타임을 다시 설치하세요.")
            << std::hex << c.result;
    }
    // A Windows error wrapped as a result is told, not its code alone.
    EXPECT_NE(win::hresultText(E_ACCESSDENIED), "0x80070005");
}

}  // namespace
}  // namespace tolvera::win32shell
