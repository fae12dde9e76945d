#pragma once

// The Windows desktop shell: start-up (the single-instance hand-over, the apartment, the session's
// end), the main window holding the web host, and the event loop on the thread that creates it.
// The notification-area icon (tray_icon), the window's notice (notice_panel) and the power
// throttling (efficiency_mode) are its parts. programShellParts() gives it the WebView2 host and
// the companion's operations; tests build it with stand-ins through newWin32Shell().

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/desktop_shell.hpp"
#include "binding_router.hpp"
#include "notice_panel.hpp"
#include "page_life.hpp"
#include "tray_icon.hpp"
#include "web_host.hpp"

namespace tolvera::win32shell {

struct ShellParts {
    // A new web host, or the text (for the user) of why none can run here; asked at every build
    // of the page.
    std::function<Result<std::unique_ptr<WebHost>>()> newWebHost;
    // The page's calls, given the application's options (the bound object).
    std::function<PageCall(const ApplicationOptions&)> pageCall;
    // Shows the user a failure (one that ends the program, or a page that keeps failing); by
    // default a message box.
    std::function<void(const std::string& title, const std::string& text)> showFatal;
    // Lets `message` reach `window` from a process of lower rights (Windows drops it otherwise);
    // by default ChangeWindowMessageFilterEx.
    std::function<bool(HWND window, UINT message)> allowMessage;
    // Sets the process's power throttling: execution speed throttled while the window is hidden,
    // and the choice handed back to the system when it shows; by default SetProcessInformation.
    std::function<void(const PROCESS_POWER_THROTTLING_STATE&)> setPowerThrottling;
    // Registers the program to be started again with `arguments` after a close by the Restart
    // Manager, as `flags` say (RESTART_*), or takes that back (nothing); by default
    // RegisterApplicationRestart and UnregisterApplicationRestart.
    std::function<bool(const std::optional<std::pair<std::wstring, DWORD>>& restart)> registerRestart;
    // How long a quit launch waits for the running copy to end (its companion stops first).
    std::chrono::milliseconds quitWait{30'000};
    // How long each step of the page's life may take; the program's own values when unset.
    std::optional<PageTimes> pageTimes;
};

std::unique_ptr<DesktopShell> newWin32Shell(ShellParts parts);

// The hand-over window's own messages: what the tray icon sends it, what a later launch sends the
// running copy, the wake of the UI queue, and a failure to tell.
inline constexpr UINT kTrayMessage = WM_APP + 1;
inline constexpr UINT kHandOverMessage = WM_APP + 2;
inline constexpr UINT kRunQueued = WM_APP + 3;
// The page keeps failing: told from the loop, outside the page's life.
inline constexpr UINT kTellKeepsFailing = WM_APP + 4;
// The hand-over's wParam: what the later launch asks of the running copy.
inline constexpr WPARAM kHandOverShow = 0;
inline constexpr WPARAM kHandOverQuit = 1;
inline constexpr const wchar_t* kMainWindowClass = L"tolvera.window";

// The icon of `size` pixels from an ICO file (the closest larger image when there is no exact one).
HICON iconFromIco(std::span<const unsigned char> ico, int size);

}  // namespace tolvera::win32shell
