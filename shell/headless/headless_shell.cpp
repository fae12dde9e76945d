// The program without a desktop: no window and no tray; it runs until quit, SIGINT or SIGTERM.
// The ThreadSanitizer build uses it, so the entry and the companion run there as they do with the GTK shell.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>

#include "app/desktop_shell.hpp"
#include "app/diagnose.hpp"
#include "platform/browser.hpp"

namespace tolvera {

namespace {

class HeadlessShell final : public DesktopShell {
public:
    ~HeadlessShell() override {
        if (quitFd_ >= 0) close(quitFd_);
        if (signalFd_ >= 0) close(signalFd_);
    }

    Result<Created> createApplication(const ApplicationOptions& options) override {
        options_ = options;
        // Blocked here, before any task exists, so that every later thread inherits the mask and
        // the signals arrive only through the descriptor.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
        quitFd_ = eventfd(0, EFD_CLOEXEC);
        if (signalFd_ < 0 || quitFd_ < 0) return fail("cannot wait for signals");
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
        if (started_) started_();
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {quitFd_, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        if (!shutdownRan_.exchange(true) && options_.onShutdown) options_.onShutdown();
        return {};
    }

    // The page never calls this shell.
    void finishPageCalls() override {}

    void quit() override {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(quitFd_, &one, sizeof one);
    }

    Status openBrowser(const std::string& url) override { return openSystemBrowser(url); }

private:
    ApplicationOptions options_;
    std::function<void()> started_;
    int signalFd_ = -1;
    int quitFd_ = -1;
    std::atomic<bool> shutdownRan_{false};
};

}  // namespace

std::unique_ptr<DesktopShell> newDesktopShell(int, char**) { return std::make_unique<HeadlessShell>(); }

// Every headless run is a program of its own.
std::optional<int> handOverToRunningCopy(const std::string&, int, char**) { return std::nullopt; }

std::span<const unsigned char> programIcon() { return {}; }

std::vector<ReportLine> shellDiagnoseFacts() { return {{"web view", "none (the program without a window)"}}; }

}  // namespace tolvera
