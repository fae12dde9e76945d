#include "platform/crash_watch.hpp"

#include <utility>

// The Windows program is not watched yet: a companion starts no watcher, so nothing here runs.
namespace tolvera::platform {

WatcherLink::~WatcherLink() = default;
WatcherLink::WatcherLink(WatcherLink&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
WatcherLink& WatcherLink::operator=(WatcherLink&& other) noexcept {
    handle_ = std::exchange(other.handle_, -1);
    return *this;
}
void WatcherLink::writeLine(std::string_view) const {}

Result<WatcherLink> startWatcher(const std::filesystem::path&, const std::vector<std::string>&) {
    return fail("the companion is not watched on this system");
}

void installCrashReporter(const WatcherLink&, std::string_view) {}

struct CompanionWatch::State {};
CompanionWatch::CompanionWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
CompanionWatch::CompanionWatch(CompanionWatch&&) noexcept = default;
CompanionWatch& CompanionWatch::operator=(CompanionWatch&&) noexcept = default;
CompanionWatch::~CompanionWatch() = default;

Result<CompanionWatch> CompanionWatch::attach(const std::vector<std::string>&) {
    return fail("the companion is not watched on this system");
}
std::optional<std::string> CompanionWatch::readLine() { return std::nullopt; }
CrashDetails CompanionWatch::reportedEnd(std::string_view report, const std::filesystem::path&, std::string_view) {
    return CrashDetails{.cause = std::string(report)};
}
CrashDetails CompanionWatch::unreportedEnd() { return {}; }

Status startDetached(const std::filesystem::path&, const std::vector<std::string>&) {
    return fail("cannot start the companion");
}

}  // namespace tolvera::platform
