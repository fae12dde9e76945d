#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// The companion never stays down while the player plays: a watcher process (the program's own
// executable with kWatchSwitch) waits on the companion, keeps a record of each unexpected end for
// support, and starts the companion again, up to a budget. The link is a pipe (platform/crash_watch.hpp);
// the lines on it, what counts as unexpected, the budget and the records are this unit's.
namespace tolvera {

inline constexpr std::string_view kWatchSwitch = "--watch-companion";

// The lines the companion writes to its watcher, one per line. shown/hidden: the window's
// visibility changed, so a new start comes back as the player left it. quit: an end on purpose
// follows (every quit, the update's restart, a hand-over's quit, logoff). A crash line, written
// from inside the dying process: the prefix, then the platform's report of the end.
inline constexpr std::string_view kLineShown = "shown";
inline constexpr std::string_view kLineHidden = "hidden";
inline constexpr std::string_view kLineQuit = "quit";
inline constexpr std::string_view kLineCrashPrefix = "crash ";

// Three unexpected ends within ten minutes, and the watcher stops bringing the companion back: a
// companion that cannot stay up is worse started over and over.
inline constexpr int kRestartBudget = 3;
inline constexpr std::chrono::minutes kRestartWindow{10};
// Records (and their dumps) kept in the crash folder; older ones are deleted.
inline constexpr std::size_t kKeptCrashRecords = 5;

// Under the program's own folder (platform::ownDataFolder).
inline constexpr const char* kCrashFolderName = "crashes";
// Left by a watcher that gave up; the next start tells the player and removes it.
inline constexpr const char* kGaveUpMarkName = "gave-up";
// The cause of an end that came with neither a quit nor a report.
inline constexpr const char* kVanishedCause = "vanished";

// What the next start tells the player after the watcher gave up.
inline constexpr const char* kStoppedRepeatedlyText =
    "보조 프로그램이 짧은 시간에 여러 번 비정상 종료되어 다시 시작하지 않았습니다. "
    "문제를 알리려면 --diagnose 로 진단 보고서를 만들어 보내 주세요.";

// How the companion's process ended, as its watcher saw it.
enum class EndKind {
    Quit,      // a quit line came first
    Crash,     // the process reported its own fatal end
    Vanished,  // the pipe closed with neither
};

enum class AfterEnd { Nothing, Restart, GiveUp };

// An earlier unexpected end, as its record keeps it.
struct PastEnd {
    std::chrono::system_clock::time_point time;
    bool gaveUp = false;  // the watcher gave up after it
};

// What the watcher does after an end at `now`: nothing after a quit; otherwise a restart, unless
// this end is the kRestartBudget-th unexpected one within kRestartWindow. Ends up to and including
// the last one the watcher gave up after count no more: the player started the companion since.
AfterEnd decideAfterEnd(EndKind kind, std::span<const PastEnd> earlier, std::chrono::system_clock::time_point now);

// One unexpected end, kept for support as a small JSON file in the crash folder.
struct CrashRecord {
    std::string time;  // UTC, ISO 8601 ("2027-01-05T04:14:23Z")
    std::string version;
    std::string cause;    // "signal 11", "vanished", "0xC0000005", ...
    std::string address;  // Windows only
    std::string module;
    std::string offset;
    std::string dump;  // the minidump's file name beside the record (Windows only)
    bool gaveUp = false;
    bool operator==(const CrashRecord&) const = default;
};

std::string crashTimeText(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseCrashTime(std::string_view text);

// The records' own folder: kCrashFolderName under the program's own folder (made by the watcher
// when it first keeps a record, not here).
Result<std::filesystem::path> crashFolder();
// Writes `record` durably as a file of its own, then deletes all but the newest kKeptCrashRecords
// records and the dumps they name. Returns the record's file name.
Result<std::string> writeCrashRecord(const std::filesystem::path& folder, const CrashRecord& record);
// The kept records, newest first; a file that is not a whole record is passed over.
std::vector<CrashRecord> readCrashRecords(const std::filesystem::path& folder);

// The companion's side. Once it is the one running copy: starts the watcher for this process,
// telling it whether the window starts hidden, and installs the crash reporter. A watcher that
// cannot be started leaves the companion as it was, unwatched.
Status startCompanionWatcher(bool startsHidden);
// The window was shown or hidden (the shells call it, from any thread).
void tellWatcherWindowShown(bool shown);
// An end on purpose follows: the watcher will not bring the companion back. Once is enough; more
// calls do nothing.
void tellWatcherQuitting();
// The text to tell the player if the watcher of an earlier run gave up; the mark is removed, so
// it is told once.
std::optional<std::string> takeGaveUpNotice();

// The watcher's role: with kWatchSwitch on the command line, waits on the companion that started
// it, keeps the record of an unexpected end, brings the companion back or gives up, and returns
// the exit status; otherwise std::nullopt at once.
std::optional<int> runWatcherIfRequested(int argc, char** argv);

}  // namespace tolvera
