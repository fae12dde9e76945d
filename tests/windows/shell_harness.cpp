// The program's start-up with the Windows shell, for tests under Wine: the same steps and hooks
// as the program's entry, the shell's parts and its window, tray and menu the program's own, with
// a stand-in for the companion (and, in "stand-in" mode, for the web view). Each hook appends one line to the log file, so that a test sees what ran and how often.
//   shell_harness.exe stand-in|stand-in-slow-quit|stand-in-stuck-quit|no-updater|webview2|webview2-quick <log file> <single-instance id> [--tray|--quit]
// stand-in-slow-quit: the shutdown hook takes three seconds, as a companion finishing its work may.
// stand-in-stuck-quit: the shutdown hook never returns, so the copy never ends; a quit launch in
// this mode waits two seconds for the running copy instead of thirty.
// no-updater: the updater cannot be initialised (it is given no release source), which ends the
// start as the program's own does. webview2-quick: the web view's life on a short clock (released
// 300 ms after hiding, 3 s when busy, creation bounded at 3 s, retries 200 ms apart), for tests
// that wait for it.
// unloadable:NAME: the system library NAME (user32.dll, say) cannot be loaded where a call first
// needs it.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/desktop_shell.hpp"
#include "app/program_shell.hpp"
#include "desktop_shell_windows.hpp"
#include "platform/system_libraries_windows.hpp"
#include "shell_stand_in.hpp"
#include "update/updater.hpp"

using namespace tolvera;

namespace {

std::string logPath;

void note(const std::string& line) {
    if (FILE* f = std::fopen(logPath.c_str(), "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// As the program's start-up ends on a failure: the error stream, and the shell tells the user.
int fatal(DesktopShell& ui, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    ui.tellFatal(text);
    return 1;
}

std::string unloadable;

// Loads every delayed library from the system's folder, except the one this run cannot have.
void* loadUnlessUnloadable(const char* name) {
    if (_stricmp(name, unloadable.c_str()) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string mode = argv[1];
    logPath = argv[2];
    if (mode.starts_with("unloadable:")) {
        unloadable = mode.substr(std::string_view("unloadable:").size());
        platform::setSystemLibraryLoaderForTesting(loadUnlessUnloadable);
    }

    // The program's parts, with a companion that answers every call with nothing and, unless
    // the mode wants the web view, the stand-in host.
    win32shell::ShellParts parts = win32shell::programShellParts();
    if (mode == "webview2-quick") {
        parts.pageTimes = win32shell::PageTimes{.releaseAfterHidden = std::chrono::milliseconds(300),
                                                .busyReleaseBound = std::chrono::milliseconds(3000),
                                                .loadingAfter = std::chrono::milliseconds(100),
                                                .creationBound = std::chrono::milliseconds(3000),
                                                .firstBackOff = std::chrono::milliseconds(200),
                                                .retries = 3,
                                                .browserExitBound = std::chrono::milliseconds(5000)};
    }
    if (!mode.starts_with("webview2")) {
        parts.newWebHost = []() -> Result<std::unique_ptr<win32shell::WebHost>> {
            return std::make_unique<wintest::StandInHost>(std::make_shared<wintest::StandInRecord>());
        };
    }
    parts.pageCall = [](const ApplicationOptions&) -> win32shell::PageCall {
        return [](std::string_view) -> Result<std::string> { return std::string("null"); };
    };
    const bool stuck = mode == "stand-in-stuck-quit";
    if (stuck) parts.quitWait = std::chrono::seconds(2);
    auto shell = win32shell::newWin32Shell(std::move(parts));
    DesktopShell& ui = *shell;

    ApplicationOptions options;
    options.name = kAppName;
    options.uniqueId = argv[3];
    options.onSecondInstance = [&ui] {
        note("second-instance");
        ui.showAndFocus();
    };
    options.onShutdown = [slow = mode == "stand-in-slow-quit", stuck] {
        note("shutdown");
        if (slow) Sleep(3000);
        if (stuck) Sleep(INFINITE);
    };
    options.launch = launchRequestOf(argc, argv);
    auto created = ui.createApplication(options);
    if (!created) return fatal(ui, created.error().text);
    if (*created == DesktopShell::Created::HandedOver) {
        note("handed-over");
        return 0;
    }
    if (mode == "no-updater") {
        auto updater = newUpdater(UpdaterOptions{});
        if (!updater) return fatal(ui, updater.error().text);
    }

    auto wired = wireProgramShell(ui, programIcon(), [] { note("check-updates"); });
    if (!wired) return fatal(ui, wired.error().text);
    note("window");
    ui.onStarted([] { note("started"); });
    auto ran = ui.run();
    if (!ran) return fatal(ui, ran.error().text);
    note("ended");
    return 0;
}
