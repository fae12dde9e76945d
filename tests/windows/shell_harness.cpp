// The program's start-up with the Windows shell, for tests under Wine: the same steps and hooks
// as the program's entry, with a stand-in for the companion (and, in "stand-in" mode, for the web
// view). Each hook appends one line to the log file, so that a test sees what ran and how often.
//   shell_harness.exe stand-in|stand-in-slow-quit|webview2 <log file> <single-instance id>
// stand-in-slow-quit: the shutdown hook takes three seconds, as a companion finishing its work may.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/desktop_shell.hpp"
#include "shell_stand_in.hpp"
#include "win32_shell.hpp"

using namespace tolvera;

namespace {

std::string logPath;

void note(const std::string& line) {
    if (FILE* f = std::fopen(logPath.c_str(), "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::string mode = argv[1];
    logPath = argv[2];

    win32shell::ShellParts parts;
    if (mode == "webview2") {
        parts.newWebHost = []() -> Result<std::unique_ptr<win32shell::WebHost>> {
            if (auto ok = win32shell::checkWebViewRuntime(); !ok) return std::unexpected(ok.error());
            return win32shell::newWebView2Host();
        };
    } else {
        parts.newWebHost = []() -> Result<std::unique_ptr<win32shell::WebHost>> {
            return std::make_unique<wintest::StandInHost>(std::make_shared<wintest::StandInRecord>());
        };
    }
    parts.pageCall = [](const ApplicationOptions&) -> win32shell::PageCall {
        return [](std::string_view) -> Result<std::string> { return std::string("null"); };
    };
    auto shell = win32shell::newWin32Shell(std::move(parts));
    DesktopShell& ui = *shell;

    ApplicationOptions options;
    options.name = "Tolvera Reforged Companion";
    options.uniqueId = argv[3];
    options.onSecondInstance = [&ui] {
        note("second-instance");
        ui.showAndFocus();
    };
    options.onShutdown = [slow = mode == "stand-in-slow-quit"] {
        note("shutdown");
        if (slow) Sleep(3000);
    };
    auto created = ui.createApplication(options);
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().text.c_str());
        return 1;
    }
    if (*created == DesktopShell::Created::HandedOver) {
        note("handed-over");
        return 0;
    }

    auto window = ui.createWindow(WindowOptions{.title = "톨베라 리포지드", .width = 1060, .height = 780, .minWidth = 780,
                                                .minHeight = 600, .startPath = "/", .red = 15, .green = 23, .blue = 24,
                                                .alpha = 255});
    if (!window) {
        std::fprintf(stderr, "%s\n", window.error().text.c_str());
        return 1;
    }
    note("window");
    ui.onWindowClosing([&ui] {
        ui.hide();
        return true;
    });
    (void)ui.createTray(programIcon(), "톨베라 리포지드");
    auto showAndFocus = [&ui] { ui.showAndFocus(); };
    ui.onTrayClick(showAndFocus);
    ui.setTrayMenu({
        {"톨베라 열기", showAndFocus},
        {"업데이트 확인",
         [showAndFocus] {
             showAndFocus();
             note("check-updates");
         }},
        {"", nullptr},
        {"완전히 종료", [&ui] { ui.quit(); }},
    });
    ui.onStarted([] { note("started"); });
    auto ran = ui.run();
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().text.c_str());
        return 1;
    }
    note("ended");
    return 0;
}
