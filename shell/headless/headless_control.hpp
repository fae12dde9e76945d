#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvera {

class CompanionApp;

// The headless program's stand-in for the page, for whoever drives it (the end-to-end tests):
// commands on standard input, one per line, each the name of a page operation ("Snapshot",
// "Login", "CancelLogin", "Logout", "LoadSlots", "CheckUpdates") or "quit". Every operation is
// answered by one line on standard output, "ok " and its JSON result or "error " and the error's
// text. Without a desktop there is no browser to show a page in, so a page the companion asks to
// open is announced as "browser " and its address instead.
class HeadlessControl {
public:
    // `write` puts one whole line (its line break included) on standard output; `quit` asks the
    // application to quit.
    HeadlessControl(std::shared_ptr<CompanionApp> companion, std::function<void()> quit,
                    std::function<void(std::string_view line)> write);

    // Carries out one command line (without its line break).
    void handle(std::string_view command);
    void announceBrowser(const std::string& url);

private:
    void say(std::string line);

    std::shared_ptr<CompanionApp> companion_;
    std::function<void()> quit_;
    std::function<void(std::string_view)> write_;
    std::mutex outMu_;  // one line at a time from any thread
};

}  // namespace tolvera
