// What the Windows shell keeps of the web view's failed processes, when it turns the GPU off, and
// what the player and the report for support read of them.

#include <windows.h>

#include <WebView2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "gpu_fallback.hpp"
#include "process_failures.hpp"
#include "webview2_texts.hpp"
#include "webview_diagnosis.hpp"
#include "windows_test_support.hpp"

namespace tolvera::win32shell {
namespace {

using namespace std::chrono_literals;

TEST(GpuFallback, OnlyRepeatedFailuresWithinTheWindowTurnTheGpuOffAndOnlyOnce) {
    struct Step {
        std::chrono::seconds at;
        bool turnsOff;
    };
    const std::vector<Step> steps = {
        {0s, false},
        {240s, false},
        {360s, false},  // the first is more than five minutes old: two within them
        {420s, true},   // 240, 360, 420: three within five minutes
        {421s, false},  // off already: no second rebuild
        {422s, false},
        {2000s, false},
    };
    GpuFallback gpu;
    EXPECT_EQ(gpu.browserArguments(), L"");
    auto origin = GpuFallback::Clock::now();
    for (const auto& s : steps) {
        EXPECT_EQ(gpu.onGpuFailure(origin + s.at), s.turnsOff) << s.at.count() << " s";
        EXPECT_EQ(gpu.gpuOff(), s.at >= 420s) << s.at.count() << " s";
    }
    EXPECT_EQ(gpu.browserArguments(), L"--disable-gpu");
}

ProcessFailure failure(std::int64_t at, COREWEBVIEW2_PROCESS_FAILED_KIND kind, std::optional<std::int32_t> exitCode = {},
                       std::string module = {}) {
    ProcessFailure f;
    f.at = at;
    f.kind = kind;
    if (exitCode) f.reason = COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
    f.exitCode = exitCode;
    f.module = std::move(module);
    return f;
}

TEST(ProcessFailureLog, KeepsTheLastTenAndReadsBackWhatItWrote) {
    wintest::TempFolder folder;
    ProcessFailureLog log;
    for (int i = 0; i < 12; ++i) log.add(failure(1700000000 + i, COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, -1073741819));
    // One from a runtime too old to tell more than the kind; one with every field, not ASCII too.
    log.add(failure(1700000100, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
    auto full = failure(1700000200, COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, 1, "C:\\보안\\hook.dll");
    full.description = "Audio Service";
    log.add(full);
    log.gpuTurnedOff(1700000005);

    ASSERT_EQ(log.failures().size(), ProcessFailureLog::kKept);
    EXPECT_EQ(log.failures().front().at, 1700000004);
    EXPECT_EQ(log.failures().back(), full);

    ASSERT_TRUE(saveProcessFailures(log, folder.path()));
    EXPECT_EQ(loadProcessFailures(folder.path()), log);
}

TEST(ProcessFailureLog, AFileItCannotReadGivesWhatItCanOrNothing) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t failures;
    };
    const std::vector<Case> cases = {
        {"cut short", R"({"failures":[{"at":1,"kind":4},{"at":2,)", 0},
        {"not an object", "[]", 0},
        {"an entry without a kind", R"({"failures":[{"at":1},{"at":2,"kind":4,"exitCode":"x"}]})", 1},
    };
    for (const auto& c : cases) {
        wintest::TempFolder folder;
        std::ofstream(folder.path() / kProcessFailureFileName, std::ios::binary) << c.bytes;
        auto log = loadProcessFailures(folder.path());
        EXPECT_EQ(log.failures().size(), c.failures) << c.name;
        EXPECT_FALSE(log.gpuOffSince()) << c.name;
    }
    wintest::TempFolder empty;
    EXPECT_TRUE(loadProcessFailures(empty.path()).failures().empty());
}

// The event of a runtime from before ICoreWebView2ProcessFailedEventArgs2: the kind alone.
class OldRuntimeFailure final : public ICoreWebView2ProcessFailedEventArgs {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2ProcessFailedEventArgs)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the test's stack
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        *kind = COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED;
        return S_OK;
    }
};

TEST(ProcessFailureLog, AnOlderRuntimeTellsTheKindAlone) {
    OldRuntimeFailure args;
    auto read = readProcessFailure(&args, std::chrono::system_clock::time_point(std::chrono::seconds(60)));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, failure(60, COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED));
}

TEST(ProcessFailureLog, OneLinePerFailureSaysWhatTheRuntimeTold) {
    auto full = failure(0, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, int(kInvalidImageHash), "C:\\x\\hook.dll");
    full.description = "renderer";
    EXPECT_EQ(describeProcessFailure(full), "1970-01-01 00:00:00 UTC renderer exited, reason crashed, exit code 0xC0000428, "
                                            "process \"renderer\", module C:\\x\\hook.dll");
    EXPECT_EQ(describeProcessFailure(failure(86400, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)),
              "1970-01-02 00:00:00 UTC browser process exited");
}

// Security software that injects code into the renderer keeps the page away however often it is
// reloaded: the player is told that, with the file, instead of the general text.
TEST(ProcessFailureLog, ThePlayerReadsTheCauseTheLastRendererFailureNames) {
    const auto hash = int(kInvalidImageHash);
    const std::string named = invalidImageHashText("inject64.dll");
    struct Case {
        const char* name;
        std::vector<ProcessFailure> failures;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"none", {}, kPageKeepsFailingText},
        {"a renderer refused a module",
         {failure(1, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, hash, "C:\\Guard\\inject64.dll")}, named},
        {"then the GPU process failed",
         {failure(1, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, hash, "C:\\Guard\\inject64.dll"),
          failure(2, COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, -1073741819)},
         named},
        {"then an ordinary crash",
         {failure(1, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, hash, "C:\\Guard\\inject64.dll"),
          failure(2, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, -1073741819)},
         kPageKeepsFailingText},
        {"the GPU process refused it", {failure(1, COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, hash)}, kPageKeepsFailingText},
        {"no module named", {failure(1, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, hash)}, invalidImageHashText("")},
    };
    for (const auto& c : cases) {
        ProcessFailureLog log;
        for (const auto& f : c.failures) log.add(f);
        EXPECT_EQ(pageKeepsFailingText(log), c.text) << c.name;
    }
    EXPECT_NE(named.find("inject64.dll"), std::string::npos);
    EXPECT_EQ(named.find("C:\\Guard"), std::string::npos);
}

TEST(WebViewDiagnosis, BrowserArgumentsLoseEveryValue) {
    struct Case {
        std::string arguments, shown;
    };
    const std::vector<Case> cases = {
        {"--disable-gpu", "--disable-gpu"},
        {"--proxy-server=http://ann:s3cret@proxy:8080  --disable-gpu", "--proxy-server=… --disable-gpu"},
        {"--auth-server-allowlist *.corp token", "--auth-server-allowlist … …"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(argumentsWithoutValues(c.arguments), c.shown) << c.arguments;
}

}  // namespace
}  // namespace tolvera::win32shell
