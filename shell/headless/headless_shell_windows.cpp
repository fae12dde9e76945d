// The program without a desktop on Windows: no window and no tray. It runs until the "quit"
// command on its standard input (see headless_control.hpp), the end of that input, Ctrl+C,
// Ctrl+Break or the console's closing. The Windows end-to-end test runs it under Wine.
//
//   tolvera-headless.exe [--service-origin http://127.0.0.1:PORT]
//
// The origin option points the program at a dev service on another port than the build's.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/desktop_shell.hpp"
#include "app/diagnose.hpp"
#include "headless_control.hpp"
#include "service/service_client.hpp"

namespace tolvera {

namespace {

// The quit event is process-wide and never closed: the console's control events reach their
// handler on a thread of the system's, and the command reader may outlive the shell.
HANDLE quitEvent = nullptr;

void requestQuit() {
    if (quitEvent) SetEvent(quitEvent);
}

BOOL WINAPI onConsoleEvent(DWORD) {
    requestQuit();
    return TRUE;
}

void writeOut(std::string_view line) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < line.size()) {
        DWORD n = 0;
        if (!WriteFile(out, line.data() + done, static_cast<DWORD>(line.size() - done), &n, nullptr) || n == 0) return;
        done += n;
    }
}

class HeadlessShell final : public DesktopShell {
public:
    ~HeadlessShell() override = default;

    Result<Created> createApplication(const ApplicationOptions& options) override {
        options_ = options;
        if (!quitEvent) quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!quitEvent) return fail("cannot create the quit event");
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
        control_ = std::make_shared<HeadlessControl>(options.bound, requestQuit, writeOut);
        return Created::Primary;
    }
    Status createWindow(const WindowOptions&) override { return {}; }
    void onWindowClosing(std::function<bool()>) override {}
    void showAndFocus() override {}
    void hide() override {}
    Status createTray(std::span<const unsigned char>, const std::string&) override { return {}; }
    void onTrayClick(std::function<void()>) override {}
    void setTrayMenu(std::vector<TrayMenuItem>) override {}
    void onStarted(std::function<void()> handler) override { started_ = std::move(handler); }

    Status run() override {
        if (!quitEvent) return fail("no application");
        if (started_) started_();
        // The reader blocks on standard input for the whole run; it is left to the process's end,
        // and holds the control (not this shell) so that it never reaches a destroyed object. The
        // input's end (a closed pipe, the end of a file) is the driver gone: the program quits.
        std::thread([control = control_] {
            HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
            std::string pending;
            char buf[512];
            DWORD n = 0;
            while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
                pending.append(buf, n);
                for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
                    control->handle(std::string_view(pending).substr(0, eol));
                    pending.erase(0, eol + 1);
                }
            }
            requestQuit();
        }).detach();
        WaitForSingleObject(quitEvent, INFINITE);
        if (!shutdownRan_.exchange(true) && options_.onShutdown) options_.onShutdown();
        return {};
    }

    void quit() override { requestQuit(); }
    void finishPageCalls() override {}

    Status openBrowser(const std::string& url) override {
        if (control_) control_->announceBrowser(url);
        return {};
    }

private:
    ApplicationOptions options_;
    std::function<void()> started_;
    std::shared_ptr<HeadlessControl> control_;
    std::atomic<bool> shutdownRan_{false};
};

}  // namespace

std::unique_ptr<DesktopShell> newDesktopShell(int argc, char** argv) {
    // Answers are read as bytes: no carriage return before a line break.
    _setmode(_fileno(stdout), _O_BINARY);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--service-origin") == 0) setServiceOriginForTesting(argv[i + 1]);
    return std::make_unique<HeadlessShell>();
}

// Every headless run is a program of its own.
std::optional<int> handOverToRunningCopy(const std::string&, int, char**) { return std::nullopt; }

std::span<const unsigned char> programIcon() { return {}; }

std::vector<ReportLine> shellDiagnoseFacts() { return {{"web view", "none (the program without a window)"}}; }

}  // namespace tolvera
