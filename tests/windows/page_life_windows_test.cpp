// The page's life in the real shell, in a process of its own under Wine, against the stand-in web
// view runtime (headless: the stand-in asks the program's handler for the page itself). The
// runtime's faults are switched on and off through the stand-in's switch file while the program
// runs; the window's own notice and the stand-in's journal show what the program made of them.

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.hpp"
#include "support/eventually.hpp"
#include "webview2_texts.hpp"
#include "win32_shell.hpp"
#include "windows_process_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera::wintest {
namespace {

using namespace std::chrono_literals;

const std::string kServed = "request: GET https://app.tolvera.invalid/ -> 200 OK";

std::vector<std::string> journalLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A page's steps under Wine take long on a loaded machine; what is looked at is another process.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 60s) {
    return test::eventually(ready, limit, 50ms);
}

// The harness with the real WebView2 host on a short clock, its journal and its switch file.
class PageProgram {
public:
    explicit PageProgram(const std::vector<std::string>& switches, bool tray = false) {
        setSwitches(switches);
        std::vector<std::wstring> args = {L"webview2-quick", log_.wstring(),
                                          L"tolvera.test.page-life." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                              std::to_wstring(serial_++)};
        if (tray) args.push_back(L"--tray");
        process_ = Process::start(binaryFolder() / "shell_harness.exe", args,
                                  {.env = {{L"TOLVERA_TEST_WEBVIEW2_LOADER", (binaryFolder() / "webview2-standin" / "WebView2Loader.dll").wstring()},
                                           {L"TOLVERA_TEST_WEBVIEW2_LOG", journal_.wstring()},
                                           {L"TOLVERA_TEST_WEBVIEW2_SWITCHES", switchFile_.wstring()},
                                           {L"TOLVERA_TEST_CHROMIUM", L""}},
                                   .log = temp_.path() / "harness.err"});
    }

    ~PageProgram() {
        if (!process_) return;
        if (HWND host = hostWindow()) PostMessageW(host, WM_COMMAND, win32shell::trayCommand(TrayItem::Quit), 0);
        process_->wait(20s);
    }

    bool started() const { return process_ && eventually([&] { return hasLog("started"); }, 60s); }
    bool running() { return process_ && !process_->wait(0ms); }

    // Lines "NAME=value"; the stand-in reads them at each use.
    void setSwitches(const std::vector<std::string>& lines) {
        auto temporary = switchFile_;
        temporary += ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            for (const auto& line : lines) out << line << "\n";
        }
        MoveFileExW(temporary.c_str(), switchFile_.c_str(), MOVEFILE_REPLACE_EXISTING);
    }

    std::vector<std::string> journal() const { return journalLines(journal_); }
    int countOf(const std::string& line) const {
        auto lines = journal();
        return int(std::count(lines.begin(), lines.end(), line));
    }
    int countStarting(const std::string& start) const {
        auto lines = journal();
        return int(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(start); }));
    }
    std::vector<std::string> violations() const {
        std::vector<std::string> out;
        for (auto& line : journal()) {
            if (line.starts_with("violation: ")) out.push_back(line);
        }
        return out;
    }
    bool hasLog(const std::string& line) const {
        auto lines = journalLines(log_);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string errors() const {
        std::ifstream in(temp_.path() / "harness.err");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    HWND window() const { return process_ ? windowOf(process_->pid(), win32shell::kMainWindowClass) : nullptr; }
    HWND hostWindow() const { return process_ ? windowOf(process_->pid(), L"tolvera.instance:", true) : nullptr; }
    bool boxShown() const { return process_ && windowOf(process_->pid(), L"#32770") != nullptr; }

    // What the window says in place of the page (empty while its notice is hidden).
    std::string notice() const {
        HWND control = GetDlgItem(window(), win32shell::kNoticeControlId);
        if (!control || !IsWindowVisible(control)) return {};
        wchar_t text[4096] = {};
        GetWindowTextW(control, text, 4096);
        return win::toUtf8(text);
    }
    bool retryOffered() const { return IsWindowVisible(GetDlgItem(window(), win32shell::kRetryControlId)) != FALSE; }
    // As the button reports a click to its window.
    void clickRetry() const {
        HWND button = GetDlgItem(window(), win32shell::kRetryControlId);
        PostMessageW(window(), WM_COMMAND, MAKEWPARAM(win32shell::kRetryControlId, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    }
    void trayClick() const {
        PostMessageW(hostWindow(), win32shell::kTrayMessage, MAKEWPARAM(10, 10), MAKELPARAM(NIN_SELECT, win32shell::kTrayIconId));
    }
    void close() const { PostMessageW(window(), WM_CLOSE, 0, 0); }

private:
    static inline int serial_ = 0;
    TempFolder temp_;
    std::filesystem::path journal_ = temp_.path() / "journal.log";
    std::filesystem::path log_ = temp_.path() / "harness.log";
    std::filesystem::path switchFile_ = temp_.path() / "switches.txt";
    std::unique_ptr<Process> process_;
};

std::string userDataFolder() {
    auto local = win::knownFolder(FOLDERID_LocalAppData);
    return local ? win::toUtf8((*local / L"TolveraReforgedCompanion" / L"WebView2").wstring()) : std::string();
}

// A page that cannot be had is told in the window, never ends the program, and comes once the
// fault has cleared and the player tries again.
TEST(PageLife, EveryCreationFaultIsToldInTheWindowAndTryingAgainBuildsThePageOnceItClears) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::string told;
    };
    const std::vector<Case> cases = {
        {"no runtime", {"TOLVERA_TEST_WEBVIEW2_VERSION="}, win32shell::kRuntimeMissingText},
        {"a runtime too old", {"TOLVERA_TEST_WEBVIEW2_VERSION=90.0.818.66"}, win32shell::runtimeTooOldText("90.0.818.66")},
        {"a user-data folder the runtime may not write", {"TOLVERA_TEST_WEBVIEW2_FAIL_ENVIRONMENT=0x80070005"},
         win32shell::userDataFolderDeniedText(userDataFolder())},
        {"a user-data folder the runtime cannot use", {"TOLVERA_TEST_WEBVIEW2_FAIL_ENVIRONMENT=0x8000FFFF"},
         win32shell::userDataFolderDeniedText(userDataFolder())},
        {"a controller that cannot be made", {"TOLVERA_TEST_WEBVIEW2_FAIL_CONTROLLER=0x80004002"},
         win32shell::webViewFailedText(win::hresultText(E_NOINTERFACE))},
        // Transient, but it does not pass: told once the retries are spent.
        {"a folder that stays in use", {"TOLVERA_TEST_WEBVIEW2_FAIL_ENVIRONMENT=0x8007139F"},
         win32shell::webViewFailedText(win::hresultText(HRESULT_FROM_WIN32(ERROR_INVALID_STATE)))},
        {"a creation that never completes", {"TOLVERA_TEST_WEBVIEW2_HANG=environment"}, win32shell::kCreationTimedOutText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageProgram program(c.switches);
        ASSERT_TRUE(program.started()) << program.errors();
        ASSERT_TRUE(eventually([&] { return program.notice() == c.told; })) << program.notice() << "\n" << program.errors();
        EXPECT_TRUE(program.retryOffered());
        EXPECT_TRUE(program.running());
        EXPECT_FALSE(program.boxShown());
        EXPECT_EQ(program.countOf(kServed), 0);

        program.setSwitches({});
        program.clickRetry();
        ASSERT_TRUE(eventually([&] { return program.countOf(kServed) == 1; })) << program.errors();
        EXPECT_TRUE(eventually([&] { return program.notice().empty() && !program.retryOffered(); }));
        EXPECT_TRUE(program.running());
        EXPECT_EQ(program.violations(), std::vector<std::string>{});
    }
}

// Faults that pass by themselves are retried, after the earlier browser process has let go of the
// folder, and the player never reads of them.
TEST(PageLife, AFaultThatPassesIsRetriedWithoutTellingThePlayer) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::string tried;  // a journal line of the attempt that failed
    };
    const std::vector<Case> cases = {
        {"the folder held by another program's browser process", {"TOLVERA_TEST_WEBVIEW2_FOLDER_HELD=700"},
         "environment: " + userDataFolder() + " refused 0x8007139F"},
        {"a busy runtime", {"TOLVERA_TEST_WEBVIEW2_FAIL_CONTROLLER=0x800700AA*2"}, "controller: failed"},
        {"a runtime that aborts", {"TOLVERA_TEST_WEBVIEW2_FAIL_ENVIRONMENT=0x80004004*1"},
         "environment: " + userDataFolder() + " refused 0x80004004"},
        {"creations that never complete", {"TOLVERA_TEST_WEBVIEW2_HANG=environment*2"}, "environment: creation hangs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageProgram program(c.switches);
        ASSERT_TRUE(program.started()) << program.errors();
        ASSERT_TRUE(eventually([&] { return program.countOf(kServed) == 1; })) << program.errors();
        EXPECT_GE(program.countOf(c.tried), 1);
        EXPECT_FALSE(program.retryOffered());
        EXPECT_EQ(program.violations(), std::vector<std::string>{});
    }
}

// Hidden, the page and the runtime's browser process go; shown, both come back.
TEST(PageLife, HidingReleasesThePageAndItsBrowserProcessAndShowingBuildsItAgain) {
    PageProgram program({});
    ASSERT_TRUE(program.started()) << program.errors();
    ASSERT_TRUE(eventually([&] { return program.countOf(kServed) == 1; })) << program.errors();
    program.close();
    ASSERT_TRUE(eventually([&] { return program.countOf("browser process exited") == 1; })) << program.errors();
    EXPECT_EQ(program.countOf("closed"), 1);
    EXPECT_FALSE(IsWindowVisible(program.window()));

    program.trayClick();
    ASSERT_TRUE(eventually([&] { return program.countOf(kServed) == 2; })) << program.errors();
    EXPECT_EQ(program.countStarting("controller: headless"), 2);
    EXPECT_TRUE(IsWindowVisible(program.window()));
    EXPECT_EQ(program.violations(), std::vector<std::string>{});
}

// A start at sign-in makes no web view: not even the runtime's environment, until the first show.
TEST(PageLife, ATrayStartMakesNoWebViewUntilTheWindowIsFirstShown) {
    PageProgram program({}, true);
    ASSERT_TRUE(program.started()) << program.errors();
    // Whatever creation the start asked for would have been journalled before the start's own
    // report, which the loop runs after it.
    EXPECT_EQ(program.countStarting("environment: "), 0);
    program.trayClick();
    ASSERT_TRUE(eventually([&] { return program.countOf(kServed) == 1; })) << program.errors();
    EXPECT_EQ(program.countStarting("environment: "), 1);
}

}  // namespace
}  // namespace tolvera::wintest
