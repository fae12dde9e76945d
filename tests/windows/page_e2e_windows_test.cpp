// The Windows program as a player meets it, under Wine: the real TolveraReforgedCompanion.exe with
// the stand-in web view runtime in place of the loader, its page in the stand-in's Chromium, the
// dev service on loopback. The tests click and read the page through the Chromium driver's
// control link, and use the window and the tray as a player does.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/crash_watch.hpp"
#include "ardenix/ardenix_bridge.hpp"
#include "base/settings.hpp"
#include "bridge/bridge.hpp"
#include "chromium_control.hpp"
#include "core/state.hpp"
#include "webview2_texts.hpp"
#include "win32_shell.hpp"
#include "windows_process_support.hpp"
#include "windows_service_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const wchar_t* kProgramFile = L"TolveraReforgedCompanion.exe";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every running copy of the program, those the updater started included.
std::vector<DWORD> programProcesses() {
    std::vector<DWORD> pids;
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{sizeof entry};
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, kProgramFile) == 0) pids.push_back(entry.th32ProcessID);
    }
    return pids;
}

// Until none is left: a watcher that sees its companion killed first starts a new one.
void endPrograms() {
    wintest::waitUntil(
        [] {
            for (DWORD pid : programProcesses()) {
                wintest::endWatchersOf(pid);
                win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
                if (!process) continue;
                TerminateProcess(process.get(), 99);
                WaitForSingleObject(process.get(), 10000);
            }
            return programProcesses().empty();
        },
        std::chrono::seconds(60));
}

// The user's web browser for the test: the handler of web addresses runs the test helper's browse
// mode, which writes each address down; the previous handlers come back after. Wine looks a
// scheme's handler up in the machine's classes only (it merges no user classes in), and lets any
// program write them.
class StandInBrowser {
public:
    explicit StandInBrowser(fs::path log) : log_(std::move(log)) {}
    StandInBrowser(const StandInBrowser&) = delete;
    StandInBrowser& operator=(const StandInBrowser&) = delete;
    ~StandInBrowser() {
        for (const auto& [key, previous] : saved_) {
            if (previous) {
                RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, previous->c_str(),
                                DWORD((previous->size() + 1) * sizeof(wchar_t)));
            } else {
                RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr);
            }
        }
    }

    bool install() {
        std::wstring command = L"\"" + wintest::pathFromUtf8(wintest::helperPath()).wstring() + L"\" browse \"" +
                               log_.wstring() + L"\" \"%1\"";
        for (const wchar_t* scheme : {L"http", L"https"}) {
            std::wstring key = std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
            saved_.emplace_back(key, read(key));
            if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, command.c_str(),
                                DWORD((command.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
                return false;
        }
        return true;
    }

    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream in(readAll(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    static std::optional<std::wstring> read(const std::wstring& key) {
        wchar_t value[2048];
        DWORD size = sizeof value;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
            return std::nullopt;
        return std::wstring(value);
    }

    fs::path log_;
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

class PageEndToEnd : public ::testing::Test {
protected:
    std::optional<std::string> origin = wintest::devServiceOrigin();
    std::optional<std::string> chromium = wintest::environmentText("TOLVERA_TEST_CHROMIUM");
    fs::path standInLoader = wintest::binaryFolder() / "webview2-standin" / "WebView2Loader.dll";
    wintest::TempFolder install, work;
    fs::path exe = install.path() / kProgramFile;
    fs::path log = work.path() / "program.log";
    fs::path journal = work.path() / "webview2.log";
    fs::path switches = work.path() / "webview2-switches.txt";  // the stand-in's faults, changed while it runs
    StandInBrowser browser{work.path() / "browser.log"};
    std::unique_ptr<wintest::ChromiumControl> page;
    std::unique_ptr<wintest::Process> program;

    void SetUp() override {
        if (!origin) GTEST_SKIP() << wintest::kNoDevService;
        if (!chromium) GTEST_SKIP() << wintest::kNoChromium;
        if (!fs::exists(standInLoader)) GTEST_SKIP() << "needs the stand-in web view runtime, " << standInLoader;
        if (!wintest::hostPath(work.path())) GTEST_SKIP() << "needs Wine: the dev service and the driver write and read this file system";
        page = std::make_unique<wintest::ChromiumControl>();
        ASSERT_TRUE(page->connected()) << page->problem;
        ASSERT_EQ(programProcesses(), std::vector<DWORD>{}) << "a copy of the program is running already";
        ASSERT_EQ(publish(settings::kVersion, wintest::binaryFolder() / kProgramFile), 204);
        ASSERT_TRUE(fs::copy_file(wintest::binaryFolder() / kProgramFile, exe));
        ASSERT_TRUE(browser.install());
    }
    void TearDown() override {
        // A copy the updater restarted is nobody's child: it goes by name.
        endPrograms();
        if (origin) {
            EXPECT_EQ(publish(settings::kVersion, wintest::binaryFolder() / kProgramFile), 204);
        }
    }

    long publish(const std::string& version, const fs::path& file) {
        json body = {{"platform", "windows"}, {"version", version}, {"path", wintest::hostPath(file).value_or("")}};
        return wintest::devControl("POST", "/__dev/release", body).first;
    }

    void start() {
        program = wintest::Process::start(
            exe, {},
            {.env = {{L"TOLVERA_TEST_WEBVIEW2_LOADER", standInLoader.wstring()},
                     {L"TOLVERA_TEST_WEBVIEW2_LOG", journal.wstring()},
                     {L"TOLVERA_TEST_WEBVIEW2_SWITCHES", switches.wstring()},
                     // Named here: other tests of this process change their own environment.
                     {L"TOLVERA_TEST_CHROMIUM", wintest::pathFromUtf8(*chromium).wstring()},
                     {L"TOLVERA_TEST_SERVICE_ORIGIN", wintest::pathFromUtf8(*origin).wstring()}},
             .log = log});
        ASSERT_TRUE(program);
    }

    // The page's console errors, policy violations and uncaught exceptions. The page names no
    // icon, so the browser asks for /favicon.ico, which the program does not have: that one 404 is
    // the browser's doing, not the page's.
    json pageErrors() {
        json errors = json::array();
        for (const auto& e : page->consoleErrors()) {
            if (!e.get<std::string>().ends_with("/favicon.ico)")) errors.push_back(e);
        }
        return errors;
    }

    // Every rule of the web view runtime that the program broke, as the stand-in wrote it down.
    std::vector<std::string> violations() {
        std::vector<std::string> found;
        std::istringstream in(readAll(journal));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("violation:")) found.push_back(line);
        }
        return found;
    }

    std::string logText() {
        return "\nthe program's output:\n" + readAll(log) + "\nthe stand-in's journal:\n" + readAll(journal) +
               "\nthe driver: " + page->problem;
    }

    HWND window(std::wstring_view cls, bool prefix = false) { return wintest::windowOf(program->pid(), cls, prefix); }
    void tray(TrayItem item) {
        HWND host = window(L"tolvera.instance:", true);
        ASSERT_NE(host, nullptr);
        PostMessageW(host, WM_COMMAND, win32shell::trayCommand(item), 0);
    }

    // How many of the stand-in's journal lines are exactly `line`.
    int journalCount(std::string_view line) {
        std::istringstream in(readAll(journal));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }
    // The runtime's browser processes alive: environments made less those that ended.
    int browserProcesses() {
        std::istringstream in(readAll(journal));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += (l.starts_with("environment: ") && l.ends_with(" ready")) - (l == "browser process exited");
        return n;
    }
    // The player closes the window (it hides) or opens it again from the tray.
    void hide() {
        HWND main = window(win32shell::kMainWindowClass);
        ASSERT_NE(main, nullptr);
        PostMessageW(main, WM_CLOSE, 0, 0);
        ASSERT_TRUE(wintest::waitUntil([&] { return !IsWindowVisible(main); }, 10s));
    }

    // Kept in the build folder, to be looked at.
    void screenshot(const std::string& name) {
        auto folder = wintest::binaryFolder() / "page-e2e";
        fs::create_directories(folder);
        auto path = wintest::hostPath(folder / (name + ".png"));
        EXPECT_TRUE(path && page->screenshot(*path)) << page->problem;
    }
};

TEST_F(PageEndToEnd, ThePageServesAPlayerThroughSignInTheTrayACrashAndQuit) {
    User user{"창가의 모험가", "acct-page-" + std::to_string(GetCurrentProcessId()), "Page Player"};
    std::vector<SavedGame> games = {{"rpg-page", "페이지 게임", 3, {{1, 12, "검사", 1700000000}}}};
    ASSERT_EQ(wintest::devControl("POST", "/__dev/login-user", json(user)).first, 204);
    ASSERT_EQ(wintest::devControl("POST", "/__dev/saved-games", json{{"account_id", user.AccountID}, {"games", games}}).first,
              204);
    start();

    // Up to date at start, on a page that loaded under its policy without a complaint.
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 90000)) << logText();
    screenshot("started");
    EXPECT_EQ(pageErrors(), json::array());
    ASSERT_TRUE(page->click("확인")) << page->problem;

    // Sign-in from the page's button: the browser gets the service's authorization page, and
    // loading it approves the sign-in.
    ASSERT_TRUE(page->click("네이버로 로그인")) << page->problem;
    ASSERT_TRUE(wintest::waitUntil([&] { return !browser.opened().empty(); }, 30s)) << logText();
    auto opened = browser.opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(*origin + "/auth/naver/authorize?flow=")) << opened[0];
    EXPECT_EQ(wintest::devGet(opened[0]).first, 200);
    ASSERT_TRUE(page->waitForText(user.Nickname)) << page->problem;
    EXPECT_TRUE(page->waitForText("페이지 게임")) << page->problem;
    EXPECT_TRUE(page->waitForText("검사")) << page->problem;
    screenshot("signed-in");

    // Closed by the player: hidden and still running; the tray's first item shows the page as it
    // was left (signed in, the dismissed dialog still closed). Reopened at once, the page is the
    // one that was hidden.
    HWND main = window(win32shell::kMainWindowClass);
    ASSERT_NE(main, nullptr);
    auto exits = [&] {
        std::istringstream in(readAll(journal));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == "browser process exited";
        return n;
    };
    // The runtime's browser processes alive: environments made less those that ended.
    auto browsers = [&] {
        std::istringstream in(readAll(journal));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.starts_with("environment: ") && l.ends_with(" ready");
        return n - exits();
    };
    // From the tray's click to the player's name on the page.
    auto showToText = [&] {
        auto from = std::chrono::steady_clock::now();
        tray(TrayItem::Open);
        EXPECT_TRUE(page->waitForText(user.Nickname, 60000)) << page->problem << logText();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
    };
    ASSERT_EQ(page->evaluate("window.sameDocument = true"), true);
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wintest::waitUntil([&] { return !IsWindowVisible(main); }, 10s));
    EXPECT_EQ(program->wait(0ms), std::nullopt);
    EXPECT_TRUE(wintest::waitUntil([&] { return page->visibility() == "hidden"; }, 10s)) << page->problem;
    int pagesHidden = page->pages(), browsersHidden = browsers();
    double keptMs = showToText();
    EXPECT_TRUE(wintest::waitUntil([&] { return IsWindowVisible(main) != FALSE; }, 10s));
    EXPECT_TRUE(wintest::waitUntil([&] { return page->visibility() == "visible"; }, 20s)) << page->problem;
    EXPECT_EQ(page->evaluate("document.body.innerText.includes('최신 버전을 사용하고 있어요')"), false);
    // (A loaded machine may have taken longer than the release time: then it is a new page.)
    bool keptPage = page->evaluate("window.sameDocument === true") == true;

    // Left hidden, the page goes and its browser process with it; shown, a new page shows at once
    // what the old one showed.
    int exitsBefore = exits();
    PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_TRUE(wintest::waitUntil([&] { return page->pages() == 0 && exits() == exitsBefore + 1; }, 60s)) << logText();
    int pagesReleased = page->pages(), browsersReleased = browsers();
    double rebuiltMs = showToText();
    EXPECT_EQ(page->evaluate("window.sameDocument === undefined"), true);
    EXPECT_EQ(page->evaluate("document.body.innerText.includes('최신 버전을 사용하고 있어요')"), false);
    EXPECT_TRUE(page->waitForText("페이지 게임")) << page->problem;
    EXPECT_EQ(browsersReleased, 0);

    // A runtime update while the page is in use changes nothing under the player: the next page
    // built after a release takes it.
    auto closedLines = [&] {
        std::istringstream in(readAll(journal));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == "closed";
        return n;
    };
    int closedBefore = closedLines();
    ASSERT_EQ(page->evaluate("window.sameDocument = true"), true);
    ASSERT_TRUE(page->newBrowserVersion()) << page->problem;
    ASSERT_TRUE(wintest::waitUntil([&] { return readAll(journal).find("new browser version available") != std::string::npos; }, 10s));
    // A call of the page answered by the program: it came through the same link after the event,
    // so the program's loop has handled the event by then.
    EXPECT_EQ(page->evaluate("new Promise((done) => { window.chrome.webview.addEventListener('message', (e) => "
                             "{ if (e.data && e.data.id === 'after-update') done(true); }); "
                             "window.chrome.webview.postMessage({ id: 'after-update', op: 'Snapshot' }); })"),
              true)
        << page->problem;
    EXPECT_EQ(page->evaluate("window.sameDocument === true"), true);
    EXPECT_EQ(closedLines(), closedBefore);
    std::printf("[ measure ] hidden window: live pages %d -> %d, browser processes %d -> %d; show to first text: "
                "kept page %.0f ms%s, rebuilt page %.0f ms, ratio %.1f\n",
                pagesHidden, pagesReleased, browsersHidden, browsersReleased, keptMs,
                keptPage ? "" : " (released already)", rebuiltMs, keptMs > 0 ? rebuiltMs / keptMs : 0.0);

    // A crashed renderer: the program loads its page again, a new document that knows the player.
    ASSERT_EQ(page->evaluate("window.beforeTheCrash = true"), true);
    ASSERT_TRUE(page->crashRenderer()) << page->problem;
    ASSERT_TRUE(page->waitForText(user.Nickname)) << page->problem << logText();
    EXPECT_EQ(page->evaluate("window.beforeTheCrash === undefined"), true);
    screenshot("after-crash");
    // The Windows shell keeps none of the page's own values across a reload, so the new document
    // may show the finished update check again: the player closes it.
    if (page->evaluate("document.body.innerText.includes('최신 버전을 사용하고 있어요')") == true) {
        ASSERT_TRUE(page->click("확인")) << page->problem;
    }

    ASSERT_TRUE(page->click("로그아웃")) << page->problem;
    EXPECT_TRUE(page->waitForText("네이버로 로그인")) << page->problem;
    EXPECT_EQ(pageErrors(), json::array());

    // What a hostile script in the page may try: each is cancelled or handled by the program
    // before anything is fetched, and the page stays the program's own document. (The driver fails
    // any request of a host other than loopback, so a navigation let through would end on an
    // error page, not on the network.)
    struct Hostile {
        const char* name;
        const char* script;
        const char* journalled;  // the stand-in's line for it
        const char* refusedInPage;  // or the page's own refusal, as its console has it
    };
    const Hostile hostile[] = {
        {"location", "setTimeout(() => { location = 'https://example.com/'; }, 0), true",
         "navigation: https://example.com/ cancelled", nullptr},
        {"location to about:blank", "setTimeout(() => { location = 'about:blank'; }, 0), true",
         "navigation: about:blank cancelled", nullptr},
        {"window.open", "window.open('https://example.com/opened', 'x') !== null",
         "new window: https://example.com/opened handled", nullptr},
        {"a link to a new window",
         "(() => { const a = document.createElement('a'); a.href = 'https://example.com/blank'; a.target = '_blank'; "
         "a.textContent = 'x'; a.dataset.hostile = ''; document.body.append(a); a.click(); return true; })()",
         "new window: https://example.com/blank handled", nullptr},
        // The page's policy allows no form to be sent anywhere.
        {"a form posted to another origin",
         "(() => { const f = document.createElement('form'); f.method = 'post'; f.action = 'https://example.com/form'; "
         "f.dataset.hostile = ''; const i = document.createElement('input'); i.name = 'code'; i.value = '1'; f.append(i); "
         "document.body.append(f); setTimeout(() => f.submit(), 0); return true; })()",
         nullptr, "form-action"},
        // The browser loads no local file into a page of the web.
        {"a file link",
         "(() => { const a = document.createElement('a'); a.href = 'file:///C:/Windows/win.ini'; a.textContent = 'x'; "
         "a.dataset.hostile = ''; document.body.append(a); a.click(); return true; })()",
         nullptr, "file:///C:/Windows/win.ini"},
    };
    auto journalHas = [&](const std::string& line) {
        std::istringstream in(readAll(journal));
        for (std::string l; std::getline(in, l);) {
            if (l == line) return true;
        }
        return false;
    };
    auto pageRefused = [&](const std::string& part) {
        for (const auto& e : page->consoleErrors()) {
            if (e.get<std::string>().find(part) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_EQ(page->evaluate("window.ownDocument = true"), true);
    for (const auto& h : hostile) {
        SCOPED_TRACE(h.name);
        ASSERT_EQ(page->evaluate(h.script), true) << page->problem;
        if (h.journalled) {
            EXPECT_TRUE(wintest::waitUntil([&] { return journalHas(h.journalled); }, 10s)) << logText();
        } else {
            EXPECT_TRUE(wintest::waitUntil([&] { return pageRefused(h.refusedInPage); }, 10s)) << page->consoleErrors().dump();
        }
        EXPECT_EQ(page->evaluate("window.ownDocument === true && location.href"), "https://app.tolvera.invalid/")
            << logText();
        EXPECT_TRUE(page->waitForText("네이버로 로그인", 2000)) << page->problem;
        page->evaluate("document.querySelectorAll('[data-hostile]').forEach((e) => e.remove()), true");
    }
    // A script's dialogs: the runtime's modal box is off, so the page goes on at once.
    EXPECT_EQ(page->evaluate("alert('x'), confirm('x') === false"), true) << page->problem << logText();
    EXPECT_EQ(readAll(journal).find("script dialog: "), std::string::npos) << logText();
    std::istringstream journalled(readAll(journal));
    for (std::string line; std::getline(journalled, line);) {
        EXPECT_FALSE(line.starts_with("navigation: ") && line.ends_with(" allowed") &&
                     !line.starts_with("navigation: https://app.tolvera.invalid/"))
            << line;
        EXPECT_FALSE(line.starts_with("new window: ") && line.ends_with(" not handled")) << line;
    }
    // A cancelled navigation may still have been fetched (the runtime sends its GET while the
    // program decides), never anything else; and none of it reached the page, as above.
    for (const auto& address : page->refused()) {
        EXPECT_TRUE(journalHas("navigation: " + address.get<std::string>() + " cancelled")) << address;
    }

    // Quit from the tray: the program ends, its page with it, and no copy of it is left.
    tray(TrayItem::Quit);
    EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_EQ(programProcesses(), std::vector<DWORD>{});
    EXPECT_TRUE(wintest::waitUntil([&] { return page->pages() == 0; }, 10s)) << page->problem;
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// Logging off: the window procedure hears the session end, the companion stops as on quit and
// both bridges leave their folders without answers, and no page is brought back or failure told
// while the runtime goes with the session.
TEST_F(PageEndToEnd, ASessionEndStopsTheCompanionAndClearsBothBridgeFolders) {
    start();
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 90000)) << logText();
    auto files = bridgeDirectories();
    ASSERT_TRUE(files) << files.error().text;
    const std::vector<fs::path> folders = {files->front(), files->front().parent_path() / kArdenixFolderName};
    // Both loops run once their folders exist and their leftovers at start are gone.
    for (const auto& folder : folders) ASSERT_TRUE(wintest::waitUntil([&] { return fs::exists(folder); }, 30s)) << folder;
    Sleep(1000);
    for (const auto& folder : folders) std::ofstream(folder / "123456789-0.pld", std::ios::binary) << "an answer the map has not read";

    HWND host = window(L"tolvera.instance:", true);
    ASSERT_NE(host, nullptr);
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer));
    EXPECT_EQ(answer, DWORD_PTR(TRUE));
    ASSERT_TRUE(SendMessageTimeoutW(host, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 30000, &answer));
    EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << logText();
    for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder / "123456789-0.pld")) << folder;
    EXPECT_EQ(programProcesses(), std::vector<DWORD>{});
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// The browser process ends mid-game and the page cannot be made again: the window says why, the
// companion goes on with the player signed in and its file bridge answering before, during and
// after the fault, and trying again once the fault has passed brings the page back as the player
// left it.
TEST_F(PageEndToEnd, ARebuildThatFailsAfterSignInIsToldInTheWindowAndTheCompanionGoesOn) {
    User user{"다시 그린 모험가", "acct-rebuild-" + std::to_string(GetCurrentProcessId()), "Rebuild Player"};
    ASSERT_EQ(wintest::devControl("POST", "/__dev/login-user", json(user)).first, 204);
    start();
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 90000)) << logText();
    ASSERT_TRUE(page->click("확인")) << page->problem;
    ASSERT_TRUE(page->click("네이버로 로그인")) << page->problem;
    ASSERT_TRUE(wintest::waitUntil([&] { return !browser.opened().empty(); }, 30s)) << logText();
    EXPECT_EQ(wintest::devGet(browser.opened()[0]).first, 200);
    ASSERT_TRUE(page->waitForText(user.Nickname)) << page->problem;

    // The map's requests are answered whatever the page does: a PING into the file bridge's folder,
    // put in place at once as the game's file output is, gets its forty answers (an ERROR line
    // here, with no game running, but an answer to this very request).
    auto files = bridgeDirectories();
    ASSERT_TRUE(files) << files.error().text;
    const fs::path bridge = files->front();
    ASSERT_TRUE(wintest::waitUntil([&] { return fs::exists(bridge); }, 30s)) << bridge;
    auto pingAnswered = [&](const std::string& id) {
        auto temp = bridge / "game-writing.txt";
        std::ofstream(temp, std::ios::binary) << "function PreloadFiles takes nothing returns nothing\n\n\tcall "
                                                  "PreloadStart()\n\tcall Preload( \"\n//TAO3|"
                                              << id << "|PING\n\" )\n\tcall PreloadEnd( 0.0 )\n\nendfunction\n\n";
        if (!MoveFileExW(temp.c_str(), (bridge / "request.pld").c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
        if (!wintest::waitUntil([&] { return fs::exists(bridge / (id + "-39.pld")); }, 30s)) return false;
        return readAll(bridge / (id + "-0.pld")).find("|" + id + "|") != std::string::npos;
    };
    EXPECT_TRUE(pingAnswered("100000011")) << logText();

    std::ofstream(switches, std::ios::binary) << "TOLVERA_TEST_WEBVIEW2_FAIL_ENVIRONMENT=0x80070005\n";
    ASSERT_TRUE(page->endBrowser()) << page->problem;
    HWND main = window(win32shell::kMainWindowClass);
    auto notice = [&] {
        HWND control = GetDlgItem(main, win32shell::kNoticeControlId);
        wchar_t text[4096] = {};
        if (control && IsWindowVisible(control)) GetWindowTextW(control, text, 4096);
        return win::toUtf8(text);
    };
    ASSERT_TRUE(wintest::waitUntil([&] { return notice().starts_with("웹 화면의 데이터 폴더에 쓸 수 없습니다"); }, 60s))
        << notice() << logText();
    EXPECT_EQ(program->wait(0ms), std::nullopt);
    EXPECT_EQ(page->pages(), 0);
    EXPECT_TRUE(pingAnswered("100000012")) << "during the fault\n" << logText();

    std::ofstream(switches, std::ios::binary | std::ios::trunc) << "";
    HWND retry = GetDlgItem(main, win32shell::kRetryControlId);
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(win32shell::kRetryControlId, BN_CLICKED), reinterpret_cast<LPARAM>(retry));
    ASSERT_TRUE(page->waitForText(user.Nickname, 60000)) << page->problem << logText();
    EXPECT_EQ(page->evaluate("document.body.innerText.includes('최신 버전을 사용하고 있어요')"), false);
    EXPECT_EQ(notice(), "");
    EXPECT_TRUE(pingAnswered("100000013")) << "after the fault\n" << logText();
    tray(TrayItem::Quit);
    EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// Writes down each title the update dialog shows and each value of its download meter, in the
// page's storage, where the next version's page (same origin, same browser profile) can read it.
constexpr const char* kRecordUpdateDialog = R"js((() => {
  const titles = ['최신 버전을 사용하고 있어요', '새 버전을 확인하고 있어요', '업데이트를 다운로드합니다',
    '안전한 파일인지 확인합니다', '새 버전을 준비합니다', '곧 다시 시작합니다'];
  const seen = { titles: [], progress: [] };
  const look = () => {
    const text = document.body.innerText;
    const title = titles.find((t) => text.includes(t));
    if (title && seen.titles.at(-1) !== title) seen.titles.push(title);
    const meter = document.querySelector('[aria-label="업데이트 다운로드 진행률"]');
    const value = meter && Number(meter.getAttribute('aria-valuenow'));
    if (meter && seen.progress.at(-1) !== value) seen.progress.push(value);
    localStorage.setItem('update-dialog-seen', JSON.stringify(seen));
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  look();
  return true;
})())js";

TEST_F(PageEndToEnd, ANewerReleaseWalksTheDialogThroughItsPhasesAndTheNewVersionShowsItsPage) {
    // The newer release is this build's program padded at its end (which a program file allows),
    // so that it differs from the installed file and its download takes long enough to be seen.
    // Its number is one step up; the file itself still calls itself this build's version, so once
    // it runs, this build's version is published as the latest again, as a real next version
    // would find itself.
    const std::string current = settings::kVersion;
    ASSERT_NE(current.back(), '9');
    std::string next = current;
    next.back() = char(next.back() + 1);
    std::string bytes = readAll(exe);
    bytes.append(std::size_t(48) << 20, '\0');
    auto published = work.write("TolveraReforgedCompanion-next.exe", bytes);

    start();
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 90000)) << logText();
    ASSERT_EQ(page->evaluate("localStorage.removeItem('update-dialog-seen'), true"), true);
    ASSERT_EQ(page->evaluate(kRecordUpdateDialog), true) << page->problem;
    ASSERT_EQ(publish(next, published), 204);
    auto crashes = crashFolder();
    ASSERT_TRUE(crashes) << crashes.error().text;
    const std::vector<CrashRecord> recordsBefore = readCrashRecords(*crashes);
    tray(TrayItem::CheckUpdates);

    // The old version downloads, verifies, installs and ends; the helper swaps the file in and
    // starts it, and its page loads and finds it the latest.
    ASSERT_EQ(program->wait(180s), std::optional<DWORD>(0)) << logText();
    ASSERT_EQ(publish(current, wintest::binaryFolder() / kProgramFile), 204);
    ASSERT_TRUE(wintest::waitUntil([&] { return !programProcesses().empty(); }, 60s)) << logText();
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 120000)) << logText();
    EXPECT_EQ(readAll(exe), bytes);
    // The update's restart is an end on purpose: the old watcher kept no record and started nothing.
    EXPECT_TRUE(readCrashRecords(*crashes) == recordsBefore);
    screenshot("updated");
    EXPECT_EQ(pageErrors(), json::array());

    auto seen = json::parse(page->evaluate("localStorage.getItem('update-dialog-seen')").get<std::string>(), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    const std::vector<std::string> order = {"최신 버전을 사용하고 있어요", "새 버전을 확인하고 있어요", "업데이트를 다운로드합니다",
                                            "안전한 파일인지 확인합니다", "새 버전을 준비합니다", "곧 다시 시작합니다"};
    // The titles come in the phases' order (one may pass between two of the page's reads),
    // through the download to the restart.
    auto titles = seen["titles"].get<std::vector<std::string>>();
    std::vector<std::size_t> ranks;
    for (const auto& t : titles) ranks.push_back(std::size_t(std::find(order.begin(), order.end(), t) - order.begin()));
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end())) << seen.dump();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "업데이트를 다운로드합니다"), titles.end()) << seen.dump();
    EXPECT_EQ(titles.back(), "곧 다시 시작합니다") << seen.dump();
    // Real progress: the meter moved through values between nothing and all of it.
    auto progress = seen["progress"].get<std::vector<int>>();
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << seen.dump();
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](int p) { return p > 0 && p < 100; })) << seen.dump();
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// The page's call that answers only after every message before it: once it has answered, the
// program has handled what the page posted first.
constexpr const char* kAnsweredInTurn =
    "new Promise((done) => { window.chrome.webview.addEventListener('message', (e) => "
    "{ if (e.data && e.data.id === 'in-turn') done(true); }); "
    "window.chrome.webview.postMessage({ id: 'in-turn', op: 'Snapshot' }); })";

// A page whose script never yields is reloaded while the player keeps trying it (the runtime
// reports a hung renderer only while input waits, about every 15 s); a page hidden in the middle
// of an action, which a suspended (frozen) page could never say is over, is let go all the same
// within the program's bound, its runtime with it.
TEST_F(PageEndToEnd, AHungPageIsReloadedAndAPageHiddenWhileBusyIsReleasedWithinItsBound) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    start();
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 90000)) << logText();

    // Hung until the test lets it go: nothing of the page answers meanwhile, so only the program's
    // reload (journalled by the stand-in) is looked for.
    const std::string cookie = "hang-" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(page->evaluate("window.beforeTheHang = true; setTimeout(() => { while (!document.cookie.includes('" + cookie +
                             "=over')); }, 0), true"),
              true);
    int reloadsBefore = journalCount("reload");
    auto hungAt = Clock::now(), lastInput = Clock::time_point{};
    bool reloaded = wintest::waitUntil(
        [&] {
            if (Clock::now() - lastInput > 500ms) {
                page->input();
                lastInput = Clock::now();
            }
            return journalCount("reload") > reloadsBefore;
        },
        150s);
    double hungToReload = seconds(hungAt);
    ASSERT_TRUE(page->setCookie(cookie, "over")) << page->problem;
    ASSERT_TRUE(reloaded) << logText();
    ASSERT_TRUE(wintest::waitUntil(
        [&] { return page->evaluate("window.beforeTheHang === undefined && document.body.innerText.length > 0") == true; }, 60s))
        << logText();

    // Busy when hidden: the page's own word that its action is over never comes.
    ASSERT_EQ(page->evaluate(std::string("window.chrome.webview.postMessage({ keep: { busy: true } }), ") + kAnsweredInTurn), true)
        << page->problem;
    auto hiddenAt = Clock::now();
    hide();
    bool released = wintest::waitUntil([&] { return page->pages() == 0 && browserProcesses() == 0; }, 150s);
    double hiddenToNone = seconds(hiddenAt);
    EXPECT_TRUE(released) << logText();
    std::printf("[ measure ] hung page to its reload %.1f s; busy page hidden to no runtime process %.1f s\n", hungToReload,
                hiddenToNone);

    tray(TrayItem::Open);
    EXPECT_TRUE(wintest::waitUntil([&] { return page->evaluate("document.body?.innerText.length > 0") == true; }, 60s))
        << logText();
    tray(TrayItem::Quit);
    EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// The browser process ends under the page: shown, the page is built again in a new environment;
// hidden, the runtime is gone and stays gone until the window shows again.
TEST_F(PageEndToEnd, ABrowserProcessThatEndsWhileShownOrHiddenLeavesNoDeadPage) {
    start();
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 90000)) << logText();
    ASSERT_EQ(page->evaluate("window.firstBrowser = true"), true);
    ASSERT_TRUE(page->endBrowser()) << page->problem;
    ASSERT_TRUE(wintest::waitUntil(
        [&] { return page->evaluate("window.firstBrowser === undefined && document.body.innerText.length > 0") == true; }, 90s))
        << logText();
    EXPECT_EQ(journalCount("process failed: browserProcessExited"), 1);
    EXPECT_EQ(browserProcesses(), 1) << logText();

    hide();
    ASSERT_TRUE(wintest::waitUntil([&] { return page->visibility() == "hidden"; }, 20s)) << page->problem;
    // Between its release timer and its end: whichever comes first, nothing of the runtime stays.
    if (page->pages() > 0) page->endBrowser();
    ASSERT_TRUE(wintest::waitUntil([&] { return page->pages() == 0 && browserProcesses() == 0; }, 90s)) << logText();
    EXPECT_EQ(program->wait(0ms), std::nullopt);

    tray(TrayItem::Open);
    EXPECT_TRUE(wintest::waitUntil([&] { return page->evaluate("document.body?.innerText.length > 0") == true; }, 90s))
        << logText();
    tray(TrayItem::Quit);
    EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// Where the runtime's documentation and its tracker place it: a controller refused with
// ERROR_INVALID_STATE, its browser process left running. The program starts again from a new
// environment and the player gets the page.
TEST_F(PageEndToEnd, AControllerRefusedForAFolderInUseIsMadeAgainFromANewEnvironment) {
    std::ofstream(switches, std::ios::binary) << "TOLVERA_TEST_WEBVIEW2_FAIL_CONTROLLER=0x8007139F*1\n";
    start();
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 120000)) << logText();
    EXPECT_EQ(journalCount("controller: failed"), 1);
    EXPECT_EQ(journalCount("controller: linked"), 1);
    tray(TrayItem::Quit);
    EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// The oldest runtime the program accepts lacks the later interfaces (the failure's module path,
// among others): the page, its recovery from a crash and its release while hidden work without them.
TEST_F(PageEndToEnd, TheOldestAcceptedRuntimeServesThePageWithoutItsLaterInterfaces) {
    std::ofstream(switches, std::ios::binary) << "TOLVERA_TEST_WEBVIEW2_VERSION=" << win::toUtf8(win32shell::kMinimumRuntimeVersion)
                                              << "\n";
    start();
    ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 90000)) << logText();
    ASSERT_EQ(page->evaluate("window.beforeTheCrash = true"), true);
    ASSERT_TRUE(page->crashRenderer()) << page->problem;
    ASSERT_TRUE(wintest::waitUntil(
        [&] { return page->evaluate("window.beforeTheCrash === undefined && document.body.innerText.length > 0") == true; }, 60s))
        << logText();
    hide();
    ASSERT_TRUE(wintest::waitUntil([&] { return page->pages() == 0 && browserProcesses() == 0; }, 90s)) << logText();
    tray(TrayItem::Open);
    EXPECT_TRUE(wintest::waitUntil([&] { return page->evaluate("document.body?.innerText.length > 0") == true; }, 90s))
        << logText();
    tray(TrayItem::Quit);
    EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// The screen's scale for programs started from now on (Wine reads it at a program's start), the
// one before it back after.
class ScreenScale {
public:
    explicit ScreenScale(DWORD dpi) {
        DWORD size = sizeof before_;
        had_ = RegGetValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", RRF_RT_REG_DWORD, nullptr, &before_, &size) == ERROR_SUCCESS;
        RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
    }
    ScreenScale(const ScreenScale&) = delete;
    ScreenScale& operator=(const ScreenScale&) = delete;
    ~ScreenScale() {
        if (had_) RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &before_, sizeof before_);
        else RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels");
    }

private:
    static constexpr const wchar_t* kKey = L"Control Panel\\Desktop";
    DWORD before_ = 0;
    bool had_ = false;
};

// The page fills the window at its smallest and maximised, at 100 % and 150 %: its viewport is the
// window's client area at the window's scale, and nothing of it runs out sideways. The screenshots
// are kept to be looked at.
TEST_F(PageEndToEnd, ThePageFillsTheWindowAtItsSmallestAndMaximisedAtEachScale) {
    for (DWORD dpi : {96u, 144u}) {
        SCOPED_TRACE(dpi);
        ScreenScale scale(dpi);
        start();
        ASSERT_TRUE(page->waitForText("최신 버전을 사용하고 있어요", 90000)) << logText();
        HWND main = window(win32shell::kMainWindowClass);
        ASSERT_NE(main, nullptr);
        const std::string percent = std::to_string(dpi * 100 / 96);
        for (bool maximised : {false, true}) {
            SCOPED_TRACE(maximised ? "maximised" : "smallest");
            if (maximised) {
                ShowWindow(main, SW_MAXIMIZE);
            } else {
                // Asked for nothing, the window keeps the least its own minimum allows.
                SetWindowPos(main, nullptr, 0, 0, 1, 1, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
            }
            RECT client{};
            GetClientRect(main, &client);
            json expected = {client.right - client.left, client.bottom - client.top, dpi / 96.0};
            EXPECT_TRUE(wintest::waitUntil(
                [&] {
                    json got = page->evaluate("[Math.round(innerWidth * devicePixelRatio), Math.round(innerHeight * devicePixelRatio), devicePixelRatio]");
                    return got.is_array() && got.size() == 3 && std::abs(got[0].get<double>() - expected[0].get<double>()) <= 1 &&
                           std::abs(got[1].get<double>() - expected[1].get<double>()) <= 1 && got[2] == expected[2];
                },
                20s))
                << page->evaluate("[innerWidth, innerHeight, devicePixelRatio]").dump() << " for " << expected.dump();
            EXPECT_EQ(page->evaluate("document.documentElement.scrollWidth <= innerWidth"), true)
                << page->evaluate("[document.documentElement.scrollWidth, innerWidth]").dump();
            screenshot(std::string(maximised ? "maximised-" : "smallest-") + percent);
        }
        tray(TrayItem::Quit);
        EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << logText();
    }
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvera
