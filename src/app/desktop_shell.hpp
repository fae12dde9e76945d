#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/app_shell.hpp"

namespace tolvera {

class CompanionApp;

// What a launch of the program asks for, by its command line.
enum class LaunchRequest {
    // No switch: the window (the running copy's, when there is one).
    Show,
    // Started as the user signs in: into the tray, window hidden; a copy already running is left be.
    Tray,
    // The running copy, if any, quits, and this launch ends once it has (the uninstaller's way).
    Quit,
};
inline constexpr std::string_view kTraySwitch = "--tray";
inline constexpr std::string_view kQuitSwitch = "--quit";

// Other arguments are left to whoever reads them (the probe, the updater's helper, the toolkit).
inline LaunchRequest launchRequestOf(int argc, char** argv) {
    LaunchRequest request = LaunchRequest::Show;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i] == kQuitSwitch) return LaunchRequest::Quit;
        if (argv[i] == kTraySwitch) request = LaunchRequest::Tray;
    }
    return request;
}

// What start-up hands to the shell when it creates the application.
struct ApplicationOptions {
    std::string name;
    std::string description;
    // The one object whose operations the page may call by name.
    std::shared_ptr<CompanionApp> bound;
    // Single instance: the identifier, and what the running copy does when another is started.
    std::string uniqueId;
    std::function<void()> onSecondInstance;
    // What this launch asks for; the shell carries it to the running copy or acts on it itself.
    LaunchRequest launch = LaunchRequest::Show;
    // Runs once while the application quits, before the process ends.
    std::function<void()> onShutdown;
};

struct WindowOptions {
    std::string title;
    int width = 0;
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
    std::string startPath;  // path on the page origin
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;  // shown until the page paints
};

// One tray menu entry; an empty text is a separator.
struct TrayMenuItem {
    std::string text;
    std::function<void()> onClick;
};

// The desktop shell as start-up drives it: application, window, tray, event loop. Hooks
// run on the shell's UI thread unless said otherwise and must not block.
class DesktopShell : public AppShell {
public:
    enum class Created { Primary, HandedOver };

    // Creates the application and takes the single-instance lock. HandedOver: another copy holds
    // the lock and has been given this launch, or the launch asked nothing of this process (a quit
    // with no copy running); the caller ends the process with status 0.
    virtual Result<Created> createApplication(const ApplicationOptions& options) = 0;
    // The window is shown at once unless the launch asked for the tray.
    virtual Status createWindow(const WindowOptions& options) = 0;
    // The hook answers true to cancel the close.
    virtual void onWindowClosing(std::function<bool()> hook) = 0;
    // Shows the window if hidden and brings it to the front with the focus. Any thread.
    virtual void showAndFocus() = 0;
    // Hides the window; from another thread the call waits until the UI thread has done it.
    virtual void hide() = 0;
    virtual Status createTray(std::span<const unsigned char> icoBytes, const std::string& tooltip) = 0;
    virtual void onTrayClick(std::function<void()> handler) = 0;
    virtual void setTrayMenu(std::vector<TrayMenuItem> items) = 0;
    // Runs once when the event loop has started.
    virtual void onStarted(std::function<void()> handler) = 0;
    // Blocks until the application has quit.
    virtual Status run() = 0;
    // Start-up ends on `text` (already written to the error stream): a shell whose program has
    // nobody reading that stream tells the user too, unless it told this failure itself.
    virtual void tellFatal(const std::string& text) { (void)text; }
    // Waits until every call from the page that is still running has returned; none starts after.
    // Start-up calls it once the event loop has ended, before anything such a call can reach (the
    // updater, the release source) goes. Page calls that run on threads of the shell's own are not
    // companion tasks, so joinTasks() does not wait for them.
    virtual void finishPageCalls() = 0;
};

// The shell this program was built with.
std::unique_ptr<DesktopShell> newDesktopShell(int argc, char** argv);

// A launch while a copy of the program with `uniqueId` runs: handed to that copy at once, before
// this one loads or opens anything else, and the exit status to end with. Nothing (nullopt) when
// no copy runs, or where the shell's createApplication() hands over by itself.
std::optional<int> handOverToRunningCopy(const std::string& uniqueId, int argc, char** argv);

// The program's icon as an ICO file (seven PNG images), compiled into the program.
std::span<const unsigned char> programIcon();

}  // namespace tolvera
