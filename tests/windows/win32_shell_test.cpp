// The Windows shell in this process, with a stand-in web host: the window, the tray and its menu,
// hiding, the binding's routing and the page's recovery. The shell runs its loop on a thread of
// its own, as the program's main thread would; the test drives it with the messages that Windows
// and the notification area send.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/desktop_shell.hpp"
#include "platform/win32.hpp"
#include "page_origin.hpp"
#include "shell_stand_in.hpp"
#include "support/eventually.hpp"
#include "test_latch.hpp"
#include "tray_icon.hpp"
#include "webview2_texts.hpp"
#include "win32_shell.hpp"

namespace tolvera::wintest {
namespace {

using namespace std::chrono_literals;
using win32shell::trayCommand;
using win32shell::kTrayMessage;

using test::eventually;

// A shell started as the program starts it, on its own UI thread.
class RunningShell {
public:
    explicit RunningShell(win32shell::PageCall call = nullptr, std::optional<win32shell::PageTimes> times = std::nullopt,
                          LaunchRequest launch = LaunchRequest::Show, std::shared_ptr<StandInRecord> shared = nullptr) {
        if (shared) record = std::move(shared);
        if (!call) call = [](std::string_view) -> Result<std::string> { return std::string("null"); };
        std::promise<void> started;
        auto startedFuture = started.get_future();
        ui_ = std::thread([this, call, times, launch, started = std::move(started)]() mutable {
            win32shell::ShellParts parts;
            parts.newWebHost = [this]() -> Result<std::unique_ptr<win32shell::WebHost>> {
                return std::make_unique<StandInHost>(record);
            };
            parts.pageCall = [call](const ApplicationOptions&) { return call; };
            parts.setPowerThrottling = [this](const PROCESS_POWER_THROTTLING_STATE& state) {
                std::lock_guard lock(record->mu);
                powerStates.push_back({state.Version, state.ControlMask, state.StateMask});
            };
            parts.showFatal = [this](const std::string&, const std::string& text) {
                std::lock_guard lock(record->mu);
                fatals.push_back(text);
                windowVisibleAtFatal = IsWindowVisible(FindWindowW(win32shell::kMainWindowClass, nullptr)) != FALSE;
            };
            parts.pageTimes = times;
            parts.registerRestart = [this](const std::optional<std::pair<std::wstring, DWORD>>& restart) {
                std::lock_guard lock(record->mu);
                restartRegistration = restart;
                return true;
            };
            parts.allowMessage = [this](HWND window, UINT message) {
                std::lock_guard lock(record->mu);
                allowed.emplace_back(window, message);
                return true;
            };
            auto shell = win32shell::newWin32Shell(std::move(parts));
            shell_ = shell.get();
            ApplicationOptions options;
            options.uniqueId = "tolvera.test." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(serial_++);
            options.onShutdown = [this] { ++shutdowns; };
            options.launch = launch;
            auto created = shell->createApplication(options);
            EXPECT_TRUE(created && *created == DesktopShell::Created::Primary);
            // The window, the tray and its menu as the program wires them.
            auto wired = wireProgramShell(*shell, programIcon(), [this] { ++updateChecks; });
            EXPECT_TRUE(wired) << (wired ? "" : wired.error().text);
            shell->onStarted([&started] { started.set_value(); });
            auto ran = shell->run();
            if (!ran) {
                std::lock_guard lock(record->mu);
                EXPECT_FALSE(fatals.empty()) << "the loop failed untold: " << ran.error().text;
                runError = ran.error().text;
            }
            ended = true;
            shell_ = nullptr;
            shell.reset();
            singleThreadedAfter = StandInHost::inSingleThreadedApartment();
        });
        // Generous: Wine on a busy machine can take many seconds to bring a window up.
        startedFuture.wait_for(60s);
        mainWindow = FindWindowW(win32shell::kMainWindowClass, nullptr);
        // A shown window's page is there once its creation has been reported.
        if (launch != LaunchRequest::Tray) eventually([&] { return counts().created >= 1; });
        std::lock_guard lock(record->mu);
        page = record->window;
    }

    struct Counts {
        int builds, created, released, live;
    };
    Counts counts() const {
        std::lock_guard lock(record->mu);
        return {record->builds, record->created, record->released, record->live};
    }

    // The window's own notice in place of the page: its text, and whether it offers to try again.
    std::string noticeText() const {
        wchar_t text[2048] = {};
        HWND notice = GetDlgItem(mainWindow, win32shell::kNoticeControlId);
        if (!notice || !IsWindowVisible(notice)) return {};
        GetWindowTextW(notice, text, 2048);
        return win::toUtf8(text);
    }
    bool retryOffered() const { return IsWindowVisible(GetDlgItem(mainWindow, win32shell::kRetryControlId)) != FALSE; }
    void clickRetry() const {
        HWND button = GetDlgItem(mainWindow, win32shell::kRetryControlId);
        SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(win32shell::kRetryControlId, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    }
    void trayClick() const {
        SendMessageW(hostWindow(), kTrayMessage, MAKEWPARAM(10, 10), MAKELPARAM(NIN_SELECT, win32shell::kTrayIconId));
    }
    HWND currentPage() const {
        std::lock_guard lock(record->mu);
        return record->window;
    }

    ~RunningShell() { quitAndJoin(); }

    void quitAndJoin() {
        // A shell that came up late still has to be quit, or the join below never returns.
        if (!mainWindow) mainWindow = FindWindowW(win32shell::kMainWindowClass, nullptr);
        if (!ended && mainWindow) {
            // Through the menu's quit item, as a user would.
            PostMessageW(hostWindow(), WM_COMMAND, trayCommand(TrayItem::Quit), 0);
        }
        if (ui_.joinable()) ui_.join();
    }

    // The hand-over window, which also owns the notification-area icon.
    HWND hostWindow() const {
        NOTIFYICONDATAW unused{};
        (void)unused;
        HWND found = nullptr;
        EnumThreadWindows(GetWindowThreadProcessId(mainWindow, nullptr), [](HWND h, LPARAM out) -> BOOL {
            wchar_t name[128];
            GetClassNameW(h, name, 128);
            if (std::wstring_view(name).starts_with(L"tolvera.instance:")) {
                *reinterpret_cast<HWND*>(out) = h;
                return FALSE;
            }
            return TRUE;
        }, reinterpret_cast<LPARAM>(&found));
        return found;
    }

    // A message from the page of the moment, delivered on the UI thread.
    void fromPage(const std::string& json) const {
        SendMessageW(currentPage(), kPageMessage, 0, reinterpret_cast<LPARAM>(&json));
    }

    int recoveries() const {
        std::lock_guard lock(record->mu);
        return record->recoveries;
    }

    std::shared_ptr<StandInRecord> record = std::make_shared<StandInRecord>();
    HWND mainWindow = nullptr;
    HWND page = nullptr;
    std::atomic<int> shutdowns{0};
    std::atomic<int> updateChecks{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> singleThreadedAfter{true};
    // Under record->mu: what the shell told the user as it ended, and how its loop ended.
    std::vector<std::string> fatals;
    bool windowVisibleAtFatal = false;
    std::vector<std::pair<HWND, UINT>> allowed;  // messages let through from lower rights
    // The arguments and flags the program is registered to be started again with after a close.
    std::optional<std::pair<std::wstring, DWORD>> restartRegistration;
    // Every power throttling state the process was given, in order: version, control, state.
    std::vector<std::tuple<ULONG, ULONG, ULONG>> powerStates;
    std::optional<std::string> runError;

private:
    static inline std::atomic<int> serial_{0};
    std::thread ui_;
    DesktopShell* shell_ = nullptr;
};

TEST(Win32Shell, WindowHasTitleSizeMinimumAndBackgroundScaledForItsMonitor) {
    RunningShell shell;
    ASSERT_NE(shell.mainWindow, nullptr);
    EXPECT_TRUE(IsWindowVisible(shell.mainWindow));

    wchar_t title[64];
    GetWindowTextW(shell.mainWindow, title, 64);
    EXPECT_STREQ(title, L"톨베라 리포지드");

    // The web view's area is not painted over by the window's background while resizing.
    EXPECT_TRUE(GetWindowLongW(shell.mainWindow, GWL_STYLE) & WS_CLIPCHILDREN);

    UINT dpi = GetDpiForWindow(shell.mainWindow);
    ASSERT_NE(dpi, 0u);
    RECT client;
    GetClientRect(shell.mainWindow, &client);
    EXPECT_EQ(client.right, MulDiv(1060, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(780, dpi, 96));

    // The minimum is a client area of 780 x 600 logical pixels.
    MINMAXINFO info{};
    SendMessageW(shell.mainWindow, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    RECT minimum{0, 0, MulDiv(780, dpi, 96), MulDiv(600, dpi, 96)};
    AdjustWindowRectExForDpi(&minimum, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, FALSE, 0, dpi);
    EXPECT_EQ(info.ptMinTrackSize.x, minimum.right - minimum.left);
    EXPECT_EQ(info.ptMinTrackSize.y, minimum.bottom - minimum.top);

    // Shown until the page paints: the window's own background and the web view's.
    LOGBRUSH brush{};
    GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(shell.mainWindow, GCLP_HBRBACKGROUND)), sizeof brush, &brush);
    EXPECT_EQ(brush.lbColor, RGB(15, 23, 24));
    std::lock_guard lock(shell.record->mu);
    EXPECT_EQ(shell.record->background, RGB(15, 23, 24));
    EXPECT_EQ(shell.record->startUrl, L"https://app.tolvera.invalid/");
    EXPECT_EQ(shell.record->bounds.right, client.right);
    EXPECT_EQ(shell.record->bounds.bottom, client.bottom);
}

TEST(Win32Shell, TheWebViewLivesInASingleThreadedApartmentThatTheUiThreadLeavesAfterIt) {
    RunningShell shell;
    ASSERT_NE(shell.page, nullptr);
    shell.quitAndJoin();
    std::lock_guard lock(shell.record->mu);
    EXPECT_TRUE(shell.record->singleThreadedAtStart);
    EXPECT_TRUE(shell.record->singleThreadedAtEnd);
    EXPECT_FALSE(shell.singleThreadedAfter);
}

// A thread that entered an apartment before the shell: a single-threaded one is used and left to
// its owner; a multithreaded one cannot host the web view, which is fatal, told before any window.
TEST(Win32Shell, AThreadAlreadyInAnApartmentKeepsItOrIsRefusedWithTheSystemsText) {
    struct Case {
        DWORD mode;
        bool primary;
        std::string told;  // the start of the fatal text; empty: none
    };
    const std::vector<Case> cases = {
        {COINIT_APARTMENTTHREADED, true, ""},
        {COINIT_MULTITHREADED, false, "톨베라 리포지드의 창을 준비하지 못했습니다: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> fatal;
        bool primary = false, stillSingleThreaded = false;
        std::thread([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, c.mode), S_OK);
            {
                win32shell::ShellParts parts;
                parts.newWebHost = []() -> Result<std::unique_ptr<win32shell::WebHost>> {
                    return std::make_unique<StandInHost>(std::make_shared<StandInRecord>());
                };
                parts.pageCall = [](const ApplicationOptions&) -> win32shell::PageCall { return nullptr; };
                parts.showFatal = [&](const std::string&, const std::string& text) { fatal.push_back(text); };
                auto shell = win32shell::newWin32Shell(std::move(parts));
                ApplicationOptions options;
                options.uniqueId = "tolvera.test.apartment." + std::to_string(GetCurrentProcessId()) + "." +
                                   std::to_string(c.mode);
                auto created = shell->createApplication(options);
                primary = created && *created == DesktopShell::Created::Primary;
                if (!created) {
                    EXPECT_EQ(fatal, std::vector<std::string>{created.error().text});
                }
            }
            stillSingleThreaded = StandInHost::inSingleThreadedApartment();
            CoUninitialize();
        }).join();
        EXPECT_EQ(primary, c.primary) << c.mode;
        if (c.told.empty()) {
            EXPECT_TRUE(fatal.empty()) << c.mode;
            EXPECT_TRUE(stillSingleThreaded) << "the shell took away its caller's apartment";
        } else {
            ASSERT_EQ(fatal.size(), 1u) << c.mode;
            EXPECT_TRUE(fatal[0].starts_with(c.told)) << fatal[0];
            EXPECT_NE(fatal[0].find("0x80010106"), std::string::npos) << fatal[0];  // RPC_E_CHANGED_MODE
        }
    }
}

TEST(Win32Shell, ClosingHidesAndSuspendsThePageTrayClickBringsItBack) {
    RunningShell shell;
    ASSERT_NE(shell.mainWindow, nullptr);
    SendMessageW(shell.mainWindow, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(shell.mainWindow));
    EXPECT_FALSE(IsWindowVisible(shell.mainWindow));
    {
        std::lock_guard lock(shell.record->mu);
        ASSERT_FALSE(shell.record->shown.empty());
        EXPECT_FALSE(shell.record->shown.back());
    }
    // A left click on the icon, as the notification area reports it (version 4).
    SendMessageW(shell.hostWindow(), kTrayMessage, MAKEWPARAM(10, 10), MAKELPARAM(NIN_SELECT, win32shell::kTrayIconId));
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(shell.mainWindow) != FALSE; }));
    // The page is resumed right after the window shows, in the same step on the UI thread.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(shell.record->mu);
        return shell.record->shown.back();
    }));
    EXPECT_EQ(shell.shutdowns, 0);
}

// Hidden, the process asks to be throttled; shown, it hands the choice back to the system (both
// masks clear), rather than opting out of throttling for good (the control bit alone). Only
// changes reach the system: showing a window already shown asks nothing.
TEST(Win32Shell, AHiddenWindowAsksForThrottlingAndShowingItHandsTheChoiceBack) {
    RunningShell shell;
    ASSERT_NE(shell.mainWindow, nullptr);
    using State = std::tuple<ULONG, ULONG, ULONG>;
    const State throttled{PROCESS_POWER_THROTTLING_CURRENT_VERSION, PROCESS_POWER_THROTTLING_EXECUTION_SPEED,
                          PROCESS_POWER_THROTTLING_EXECUTION_SPEED};
    const State handedBack{PROCESS_POWER_THROTTLING_CURRENT_VERSION, 0, 0};
    auto states = [&] {
        std::lock_guard lock(shell.record->mu);
        return shell.powerStates;
    };
    auto focuses = [&] {
        std::lock_guard lock(shell.record->mu);
        return shell.record->focuses;
    };
    // A click's show runs later, queued on the UI thread; its last step focuses the page. Waiting
    // for that focus waits for the whole show, also when the window was visible already and
    // nothing else would change. The page is there first, so that no focus of its own creation
    // is taken for the click's.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(shell.record->mu);
        return shell.record->created >= 1;
    }));
    auto trayClickShown = [&] {
        int before = focuses();
        SendMessageW(shell.hostWindow(), kTrayMessage, MAKEWPARAM(10, 10), MAKELPARAM(NIN_SELECT, win32shell::kTrayIconId));
        return eventually([&] { return focuses() > before; });
    };
    // Shown from the start: the system's own choice, untouched.
    ASSERT_TRUE(trayClickShown());
    EXPECT_TRUE(IsWindowVisible(shell.mainWindow));
    EXPECT_EQ(states(), std::vector<State>{});

    SendMessageW(shell.mainWindow, WM_CLOSE, 0, 0);
    ASSERT_FALSE(IsWindowVisible(shell.mainWindow));
    EXPECT_EQ(states(), std::vector<State>{throttled});

    ASSERT_TRUE(trayClickShown());
    EXPECT_TRUE(IsWindowVisible(shell.mainWindow));
    EXPECT_EQ(states(), (std::vector<State>{throttled, handedBack}));

    SendMessageW(shell.mainWindow, WM_CLOSE, 0, 0);
    EXPECT_EQ(states(), (std::vector<State>{throttled, handedBack, throttled}));
}

// The shell's notification-area icon, as a modification of its tooltip names it.
NOTIFYICONDATAW trayIconOf(HWND host) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = host;
    data.uID = win32shell::kTrayIconId;
    data.uFlags = NIF_TIP;
    wcscpy(data.szTip, L"톨베라 리포지드");
    return data;
}

TEST(Win32Shell, TrayIconIsRegisteredAndItsMenuHoldsTheFourItems) {
    RunningShell shell;
    HWND host = shell.hostWindow();
    ASSERT_NE(host, nullptr);
    // Only an icon that the notification area holds can be modified.
    NOTIFYICONDATAW data = trayIconOf(host);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    // Explorer restarted: the icon is gone until the shell adds it again on the taskbar's word.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
    SendMessageW(host, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));

    // A right click opens the menu; read it while it is open, then close it as a click
    // elsewhere would (Escape).
    PostMessageW(host, kTrayMessage, MAKEWPARAM(20, 20), MAKELPARAM(WM_CONTEXTMENU, win32shell::kTrayIconId));
    HWND popup = nullptr;
    ASSERT_TRUE(eventually([&] { return (popup = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(popup); }));
    auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 4);
    std::vector<std::wstring> texts;
    for (int i = 0; i < 4; ++i) {
        wchar_t text[64] = {};
        GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
        texts.push_back(text);
    }
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"톨베라 열기", L"업데이트 확인", L"", L"완전히 종료"}));
    MENUITEMINFOW separator{sizeof separator};
    separator.fMask = MIIM_FTYPE;
    GetMenuItemInfoW(menu, UINT(TrayItem::Separator), TRUE, &separator);
    EXPECT_TRUE(separator.fType & MFT_SEPARATOR);
    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(popup); }));
}

// A taskbar that restarted may come back still holding the icon, which then refuses a second add.
TEST(Win32Shell, ATaskbarRestartWithTheIconStillThereLeavesItToBeRemovedAtQuit) {
    RunningShell shell;
    HWND host = shell.hostWindow();
    ASSERT_NE(host, nullptr);
    NOTIFYICONDATAW data = trayIconOf(host);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    SendMessageW(host, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    shell.quitAndJoin();
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data)) << "the icon outlived the program";
}

TEST(Win32Shell, MenuItemsShowCheckAndQuitWithTheShutdownHookOnce) {
    RunningShell shell;
    HWND host = shell.hostWindow();
    ASSERT_NE(host, nullptr);

    ShowWindow(shell.mainWindow, SW_HIDE);
    SendMessageW(host, WM_COMMAND, trayCommand(TrayItem::Open), 0);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(shell.mainWindow) != FALSE; }));

    ShowWindow(shell.mainWindow, SW_HIDE);
    SendMessageW(host, WM_COMMAND, trayCommand(TrayItem::CheckUpdates), 0);
    EXPECT_EQ(shell.updateChecks, 1);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(shell.mainWindow) != FALSE; }));

    SendMessageW(host, WM_COMMAND, trayCommand(TrayItem::Separator), 0);  // does nothing
    EXPECT_FALSE(shell.ended);

    PostMessageW(host, WM_COMMAND, trayCommand(TrayItem::Quit), 0);
    ASSERT_TRUE(eventually([&] { return shell.ended.load(); }));
    EXPECT_EQ(shell.shutdowns, 1);
}

// Commands of no item of the menu (another menu's, a stale one's) do nothing and read nothing past
// the menu's end.
TEST(Win32Shell, ACommandOutsideTheMenuDoesNothing) {
    std::vector<int> clicked;
    std::vector<TrayMenuItem> items;
    items.reserve(8);
    for (int i = 0; i < 3; ++i) items.push_back({"item", [&clicked, i] { clicked.push_back(i); }});
    // The slot right past the end once held an item and keeps its bytes: a bound one too far
    // would find it still callable.
    items.push_back({"gone", [&clicked] { clicked.push_back(99); }});
    items.pop_back();
    win32shell::TrayIcon tray;
    tray.setMenu(std::move(items));

    const UINT first = win32shell::kFirstMenuCommand;
    for (UINT command : {first - 1, first + 3, first + 4, first + 1000, 0xFFFFu}) tray.command(command);
    EXPECT_EQ(clicked, std::vector<int>{});
    tray.command(first + 2);
    EXPECT_EQ(clicked, std::vector<int>{2});
}

// A copy run as administrator: Windows drops messages from processes of lower rights unless the
// window lets them through. The hand-over of a normal start (and the set-up's quit) and the taskbar's
// restart, which has normal rights, must reach it.
TEST(Win32Shell, TheHandOverAndTheTaskbarsRestartAreLetThroughFromLowerRights) {
    RunningShell shell;
    HWND host = shell.hostWindow();
    ASSERT_NE(host, nullptr);
    std::lock_guard lock(shell.record->mu);
    std::vector<std::pair<HWND, UINT>> expected = {{host, win32shell::kHandOverMessage},
                                                   {host, RegisterWindowMessageW(L"TaskbarCreated")}};
    EXPECT_EQ(shell.allowed, expected);
}

// Logging off ends the web view's processes before this one: their failure is no page to bring
// back, and a web view that cannot be made again is nothing to tell. The companion stops as on quit.
TEST(Win32Shell, WhileTheSessionEndsNoPageIsRecoveredAndNoFailureToldThenItStopsAsOnQuit) {
    RunningShell shell;
    HWND host = shell.hostWindow();
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(SendMessageW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
    SendMessageW(shell.page, kPageFailed, TRUE, 0);
    SendMessageW(shell.page, kCreationFailed, WPARAM(E_ACCESSDENIED), 0);
    // A round trip through the loop: what the page's events queued has run by its end.
    shell.fromPage(R"({"id":1,"op":"Snapshot"})");
    ASSERT_TRUE(eventually([&] { return !shell.record->postsSoFar().empty(); }));
    EXPECT_FALSE(shell.ended);
    SendMessageW(host, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    ASSERT_TRUE(eventually([&] { return shell.ended.load(); }));
    EXPECT_EQ(shell.shutdowns, 1);
    std::lock_guard lock(shell.record->mu);
    EXPECT_EQ(shell.record->recoveries, 0);
    EXPECT_EQ(shell.record->builds, 1);
    EXPECT_TRUE(shell.fatals.empty());
    EXPECT_EQ(shell.runError, std::nullopt);
}

// Another program refused the session's end: the program goes on as before.
TEST(Win32Shell, ASessionEndThatDidNotHappenLeavesThePageRecoveredAsBefore) {
    RunningShell shell;
    HWND host = shell.hostWindow();
    ASSERT_NE(host, nullptr);
    SendMessageW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    SendMessageW(host, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    SendMessageW(shell.page, kPageFailed, 0, 0);
    ASSERT_TRUE(eventually([&] { return shell.recoveries() == 1; }));
    EXPECT_FALSE(shell.ended);
    EXPECT_EQ(shell.shutdowns, 0);
}

// An installer's Restart Manager closing the program registers it to come back in the tray; a
// logoff or a shutdown does not, and a close that did not happen takes the registration back.
TEST(Win32Shell, OnlyARestartManagerCloseRegistersTheProgramToComeBackInTheTray) {
    const DWORD kOnlyAfterAClose = RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT;
    struct Case {
        const char* name;
        LPARAM reason;
        BOOL ending;
        std::optional<std::pair<std::wstring, DWORD>> registered;
    };
    const Case cases[] = {
        {"an installer's close", ENDSESSION_CLOSEAPP, TRUE, std::pair{std::wstring(L"--tray"), kOnlyAfterAClose}},
        {"a logoff", ENDSESSION_LOGOFF, TRUE, std::nullopt},
        {"a shutdown", 0, TRUE, std::nullopt},
        {"an installer's close refused elsewhere", ENDSESSION_CLOSEAPP, FALSE, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningShell shell;
        HWND host = shell.hostWindow();
        ASSERT_NE(host, nullptr);
        EXPECT_TRUE(SendMessageW(host, WM_QUERYENDSESSION, 0, c.reason));
        SendMessageW(host, WM_ENDSESSION, c.ending, c.reason);
        {
            std::lock_guard lock(shell.record->mu);
            EXPECT_EQ(shell.restartRegistration, c.registered);
        }
        // A close that happens stops the companion as a quit does; one refused elsewhere, nothing.
        if (c.ending) EXPECT_TRUE(eventually([&] { return shell.ended.load(); }));
        EXPECT_EQ(shell.shutdowns, c.ending ? 1 : 0);
    }
}

TEST(Win32Shell, SessionEndRunsTheShutdownHookOnceEvenWithAQuitBehindIt) {
    RunningShell shell;
    HWND host = shell.hostWindow();
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(SendMessageW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
    PostMessageW(host, WM_COMMAND, trayCommand(TrayItem::Quit), 0);
    SendMessageW(host, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    ASSERT_TRUE(eventually([&] { return shell.ended.load(); }));
    EXPECT_EQ(shell.shutdowns, 1);
}

TEST(Win32Shell, PageCallsAreAnsweredByIdOnTheUiThreadWithResultsOrErrors) {
    RunningShell shell([](std::string_view op) -> Result<std::string> {
        if (op == "Snapshot") return std::string(R"({"version":"0.1.11","games":[]})");
        if (op == "Login") return fail("네이버 로그인이 필요합니다");
        if (op == "Logout") return std::string("null");
        return fail("unknown operation");
    });
    ASSERT_NE(shell.page, nullptr);

    struct Case {
        std::string message;
        std::string answer;  // empty: no answer
    };
    const std::vector<Case> cases = {
        {R"({"id":1,"op":"Snapshot"})", R"({"id":1,"result":{"version":"0.1.11","games":[]}})"},
        {R"({"id":2,"op":"Login"})", R"({"id":2,"error":"네이버 로그인이 필요합니다"})"},
        {R"({"id":3,"op":"Logout"})", R"({"id":3,"result":null})"},
        {R"({"id":4,"op":"Reboot"})", R"({"id":4,"error":"unknown operation"})"},
        {R"({"id":5})", R"({"id":5,"error":"unknown operation"})"},
        // The page's own ids, unique per document, come back exactly as given.
        {R"({"id":"x7k2q9.3","op":"Logout"})", R"({"id":"x7k2q9.3","result":null})"},
        {R"({"op":"Snapshot"})", ""},
        {R"({"id":[6],"op":"Snapshot"})", ""},
        {R"(not json)", ""},
        {R"("a string")", ""},
    };
    for (const auto& c : cases) {
        auto before = shell.record->postsSoFar().size();
        shell.fromPage(c.message);
        if (c.answer.empty()) {
            // The next answered call shows that this one was dropped rather than late.
            shell.fromPage(R"({"id":99,"op":"Logout"})");
            ASSERT_TRUE(eventually([&] { return shell.record->postsSoFar().size() > before; })) << c.message;
            EXPECT_EQ(shell.record->postsSoFar().back(), R"({"id":99,"result":null})") << c.message;
            continue;
        }
        ASSERT_TRUE(eventually([&] { return shell.record->postsSoFar().size() > before; })) << c.message;
        EXPECT_EQ(shell.record->postsSoFar().back(), c.answer) << c.message;
    }
    std::lock_guard lock(shell.record->mu);
    for (auto id : shell.record->postThreads) EXPECT_EQ(id, shell.record->uiThread);
}

TEST(Win32Shell, ASlowCallDoesNotHoldUpTheNextOne) {
    Latch release(1);
    RunningShell shell([&release](std::string_view op) -> Result<std::string> {
        if (op == "CheckUpdates") release.wait();
        return std::string("null");
    });
    shell.fromPage(R"({"id":10,"op":"CheckUpdates"})");
    shell.fromPage(R"({"id":11,"op":"Snapshot"})");
    ASSERT_TRUE(eventually([&] { return shell.record->postsSoFar().size() == 1; }));
    EXPECT_EQ(shell.record->postsSoFar()[0], R"({"id":11,"result":null})");
    release.countDown();
    ASSERT_TRUE(eventually([&] { return shell.record->postsSoFar().size() == 2; }));
    EXPECT_EQ(shell.record->postsSoFar()[1], R"({"id":10,"result":null})");
}

// Past that the page stays as it is and the user is told, once, how to get it back.
// A failed renderer is reloaded; a browser process that went takes a new web view.
TEST(Win32Shell, AFailingPageIsRecoveredAtMostThreeTimesAMinuteAndNeverFromInsideItsEvent) {
    RunningShell shell;
    auto recovered = [&] { return shell.recoveries() + shell.counts().builds - 1; };
    for (int i = 0; i < 5; ++i) {
        // Each failure comes from the page of the moment, once that one is there.
        ASSERT_TRUE(eventually([&] { return shell.counts().created == shell.counts().builds; }));
        SendMessageW(shell.currentPage(), kPageFailed, i % 2, 0);
        if (i < 3) {
            ASSERT_TRUE(eventually([&] { return recovered() == i + 1; }));
        }
    }
    // A round trip through the loop: anything still queued has run by its end.
    shell.fromPage(R"({"id":1,"op":"Snapshot"})");
    ASSERT_TRUE(eventually([&] { return !shell.record->postsSoFar().empty(); }));
    EXPECT_EQ(recovered(), 3);
    // Told from the loop once the page's life has settled.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(shell.record->mu);
        return !shell.fatals.empty();
    }));
    std::lock_guard lock(shell.record->mu);
    EXPECT_EQ(shell.record->recoveries, 2);
    EXPECT_EQ(shell.record->builds, 2);
    EXPECT_FALSE(shell.record->recoveredInsideEvent);
    EXPECT_EQ(shell.fatals, std::vector<std::string>{win32shell::kPageKeepsFailingText});
    EXPECT_FALSE(shell.ended);
}

// No web view: the window itself says why and offers to try again; the program, its companion
// and its tray go on. Trying again builds the page afresh.
TEST(Win32Shell, AWebViewThatCannotBeCreatedIsToldInTheWindowAndTheProgramGoesOn) {
    RunningShell shell;
    ASSERT_NE(shell.page, nullptr);
    SendMessageW(shell.page, kCreationFailed, WPARAM(E_UNEXPECTED), 0);
    const std::string told = win32shell::webViewFailedText(win::hresultText(E_UNEXPECTED));
    ASSERT_TRUE(eventually([&] { return shell.noticeText() == told; })) << shell.noticeText();
    EXPECT_TRUE(shell.retryOffered());
    EXPECT_TRUE(IsWindowVisible(shell.mainWindow));
    EXPECT_FALSE(shell.ended);
    EXPECT_EQ(shell.counts().released, 1);
    shell.clickRetry();
    ASSERT_TRUE(eventually([&] { return shell.counts().created == 2; }));
    EXPECT_EQ(shell.noticeText(), "");
    EXPECT_FALSE(shell.retryOffered());
    std::lock_guard lock(shell.record->mu);
    EXPECT_TRUE(shell.fatals.empty());
    EXPECT_EQ(shell.record->recoveries, 0);
    EXPECT_EQ(shell.shutdowns, 0);
}

win32shell::PageTimes quickTimes() {
    return {.releaseAfterHidden = 100ms, .loadingAfter = 50ms, .creationBound = 2s, .firstBackOff = 50ms, .retries = 2,
            .browserExitBound = 2s};
}

// Hidden, the page goes after a while and nothing of it is left; shown again, it is built afresh.
TEST(Win32Shell, AHiddenWindowReleasesItsPageAndShowingItBuildsANewOne) {
    RunningShell shell(nullptr, quickTimes());
    ASSERT_NE(shell.mainWindow, nullptr);
    SendMessageW(shell.mainWindow, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return shell.counts().live == 0; }));
    EXPECT_EQ(shell.counts().released, 1);
    shell.trayClick();
    ASSERT_TRUE(eventually([&] { return shell.counts().created == 2; }));
    // The new page answers the page's calls as the old one did.
    shell.fromPage(R"({"id":1,"op":"Snapshot"})");
    EXPECT_TRUE(eventually([&] { return shell.record->postsSoFar().size() == 1; }));
}

// A start at sign-in costs no page until the player opens the window; a page that fails behind
// a hidden window is not brought back until then either.
TEST(Win32Shell, NoPageIsBuiltBehindAHiddenWindowUntilItIsShown) {
    RunningShell shell(nullptr, win32shell::PageTimes{}, LaunchRequest::Tray);
    ASSERT_NE(shell.mainWindow, nullptr);
    EXPECT_FALSE(IsWindowVisible(shell.mainWindow));
    EXPECT_EQ(shell.counts().builds, 0);
    shell.trayClick();
    ASSERT_TRUE(eventually([&] { return shell.counts().created == 1; }));

    // Hidden (the page is kept for a while), then its browser process ends.
    SendMessageW(shell.mainWindow, WM_CLOSE, 0, 0);
    SendMessageW(shell.currentPage(), kPageFailed, TRUE, 0);
    ASSERT_TRUE(eventually([&] { return shell.counts().live == 0; }));
    // A round trip through the loop: a rebuild queued behind the failure would have started.
    shell.fromPage(R"({"id":1,"op":"Snapshot"})");
    EXPECT_EQ(shell.counts().builds, 1);
    shell.trayClick();
    ASSERT_TRUE(eventually([&] { return shell.counts().created == 2; }));
    std::lock_guard lock(shell.record->mu);
    EXPECT_EQ(shell.record->recoveries, 0);
}

// A creation that never completes is given up after its bound and tried again.
TEST(Win32Shell, ACreationThatNeverCompletesIsBoundedAndRetried) {
    auto record = std::make_shared<StandInRecord>();
    {
        std::lock_guard lock(record->mu);
        record->holdCreation = true;
    }
    RunningShell shell(nullptr, quickTimes(), LaunchRequest::Tray, record);
    shell.trayClick();
    ASSERT_TRUE(eventually([&] { return shell.noticeText() == win32shell::kLoadingText; }));
    {
        std::lock_guard lock(record->mu);
        record->holdCreation = false;
    }
    ASSERT_TRUE(eventually([&] { return shell.counts().created == 1; }));
    EXPECT_EQ(shell.counts().builds, 2);
    EXPECT_EQ(shell.noticeText(), "");
}

// The keyboard goes to the page whenever the window becomes the active one, however it did.
TEST(Win32Shell, ThePageTakesTheFocusWhenTheWindowIsActivated) {
    RunningShell shell;
    ASSERT_NE(shell.mainWindow, nullptr);
    struct Case {
        WPARAM activation;
        bool focused;
    };
    const std::vector<Case> cases = {
        {WA_ACTIVE, true},
        {WA_CLICKACTIVE, true},
        {WA_INACTIVE, false},
        {MAKEWPARAM(WA_ACTIVE, TRUE), false},  // activated while minimized: nothing to type into
    };
    for (const auto& c : cases) {
        int before;
        {
            std::lock_guard lock(shell.record->mu);
            before = shell.record->focuses;
        }
        SendMessageW(shell.mainWindow, WM_ACTIVATE, c.activation, 0);
        std::lock_guard lock(shell.record->mu);
        EXPECT_EQ(shell.record->focuses - before, c.focused ? 1 : 0) << c.activation;
    }
}

TEST(Win32Shell, PageOriginAcceptsOnlyItsOwnAddresses) {
    struct Case {
        std::string uri;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases = {
        {"https://app.tolvera.invalid", "/"},
        {"https://app.tolvera.invalid/", "/"},
        {"https://app.tolvera.invalid/assets/index.js?v=1", "/assets/index.js?v=1"},
        {"https://app.tolvera.invalid?x", "/?x"},
        {"https://app.tolvera.invalid.example.com/", std::nullopt},
        {"https://app.tolvera.invalid:8080/", std::nullopt},
        {"https://app.tolvera.invalid@example.com/", std::nullopt},
        {"http://app.tolvera.invalid/", std::nullopt},
        {"https://example.com/?https://app.tolvera.invalid/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(win32shell::pagePathOf(c.uri), c.path) << c.uri;
}

TEST(Win32Shell, TrayIconComesFromTheIcoImageOfTheAskedSize) {
    auto ico = programIcon();
    ASSERT_FALSE(ico.empty());
    for (int size : {16, 32, 48, 20}) {
        HICON icon = win32shell::iconFromIco(ico, size);
        ASSERT_NE(icon, nullptr) << size;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bitmap{};
        GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
    const unsigned char notIco[] = {'P', 'K', 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(win32shell::iconFromIco(notIco, 16), nullptr);
}

}  // namespace
}  // namespace tolvera::wintest
