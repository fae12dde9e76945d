#include "headless_control.hpp"

#include "app/page_binding.hpp"

namespace tolvera {

HeadlessControl::HeadlessControl(std::shared_ptr<CompanionApp> companion, std::function<void()> quit,
                                 std::function<void(std::string_view)> write)
    : companion_(std::move(companion)), quit_(std::move(quit)), write_(std::move(write)) {}

void HeadlessControl::say(std::string line) {
    // One answer, one line, whatever an error's text holds.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    std::lock_guard lock(outMu_);
    write_(line);
}

void HeadlessControl::handle(std::string_view command) {
    if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
    if (command.empty()) return;
    if (command == "quit") {
        quit_();
        return;
    }
    if (!companion_) return say("error no companion");
    auto result = callPageOperation(*companion_, command);
    say(result ? "ok " + *result : "error " + result.error().text);
}

void HeadlessControl::announceBrowser(const std::string& url) { say("browser " + url); }

}  // namespace tolvera
