#include "app/crash_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "app/desktop_shell.hpp"
#include "base/settings.hpp"
#include "platform/child_process.hpp"
#include "platform/crash_watch.hpp"
#include "platform/files.hpp"
#include "platform/system_info.hpp"

namespace tolvera {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kRecordPrefix = "crash-";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kDumpSuffix = ".dmp";

// The companion's link, made once before any thread that writes to it exists and kept until the
// process ends (its end is what the watcher waits for).
platform::WatcherLink& companionLink() {
    static platform::WatcherLink link;
    return link;
}
std::atomic<const platform::WatcherLink*> activeLink{nullptr};
std::atomic<bool> quitTold{false};

void tell(std::string_view line) {
    if (auto* link = activeLink.load(std::memory_order_acquire)) link->writeLine(line);
}

// "crash-" and the time's digits: names that sort as the ends happened.
std::string recordStem(std::string_view timeText) {
    std::string stem(kRecordPrefix);
    for (char c : timeText)
        if (c >= '0' && c <= '9') stem += c;
    return stem;
}

bool isRecordName(std::string_view name) {
    return name.size() > kRecordPrefix.size() + kRecordSuffix.size() && name.starts_with(kRecordPrefix) &&
           name.ends_with(kRecordSuffix);
}

std::vector<std::string> recordNamesNewestFirst(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    auto listed = platform::listNames(folder);
    if (!listed) return names;
    for (auto& n : *listed)
        if (isRecordName(n)) names.push_back(std::move(n));
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

std::optional<CrashRecord> parseRecord(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    CrashRecord r;
    const std::pair<const char*, std::string*> fields[] = {{"time", &r.time},     {"version", &r.version},
                                                           {"cause", &r.cause},   {"address", &r.address},
                                                           {"module", &r.module}, {"offset", &r.offset},
                                                           {"dump", &r.dump}};
    for (auto [key, out] : fields) {
        auto it = j.find(key);
        if (it == j.end()) continue;
        if (!it->is_string()) return std::nullopt;
        *out = it->get<std::string>();
    }
    if (auto it = j.find("gave_up"); it != j.end()) {
        if (!it->is_boolean()) return std::nullopt;
        r.gaveUp = it->get<bool>();
    }
    if (!parseCrashTime(r.time) || r.cause.empty()) return std::nullopt;
    return r;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
    auto opened = platform::ReadOnlyFile::open(file, platform::Links::Refuse);
    if (!opened) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        auto n = opened->read(buffer, sizeof buffer);
        if (!n) return std::nullopt;
        if (*n == 0) return text;
        text.append(buffer, *n);
        if (text.size() > (64u << 10)) return std::nullopt;  // no record is this large
    }
}

Status writeDurably(const std::filesystem::path& folder, const std::string& name, std::string_view bytes) {
    return platform::writeFileDurably(folder / (name + ".tmp"), folder / name, bytes);
}

}  // namespace

AfterEnd decideAfterEnd(EndKind kind, std::span<const PastEnd> earlier, Clock::time_point now) {
    if (kind == EndKind::Quit) return AfterEnd::Nothing;
    Clock::time_point since = now - kRestartWindow;
    for (const auto& e : earlier)
        if (e.gaveUp && e.time > since && e.time <= now) since = e.time;
    int ends = 1;  // this one
    for (const auto& e : earlier)
        if (e.time > since && e.time <= now) ++ends;
    return ends >= kRestartBudget ? AfterEnd::GiveUp : AfterEnd::Restart;
}

std::string crashTimeText(Clock::time_point t) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((ms.time_since_epoch() % std::chrono::seconds(1)).count()));
    return text;
}

std::optional<Clock::time_point> parseCrashTime(std::string_view text) {
    // Exactly what crashTimeText writes: the milliseconds are optional.
    if (text.size() != 20 && text.size() != 24) return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.back() != 'Z')
        return std::nullopt;
    int ms = 0;
    if (text.size() == 24) {
        auto m = digits(20, 3);
        if (text[19] != '.' || !m) return std::nullopt;
        ms = *m;
    }
    std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                     std::chrono::day(static_cast<unsigned>(*d))};
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
           std::chrono::seconds(*s) + std::chrono::milliseconds(ms);
}

Result<std::filesystem::path> crashFolder() {
    auto own = platform::ownDataFolder();
    if (!own) return std::unexpected(own.error());
    return *own / kCrashFolderName;
}

Result<std::string> writeCrashRecord(const std::filesystem::path& folder, const CrashRecord& record) {
    nlohmann::json j = {{"time", record.time},     {"version", record.version}, {"cause", record.cause},
                        {"address", record.address}, {"module", record.module},   {"offset", record.offset},
                        {"dump", record.dump},       {"gave_up", record.gaveUp}};
    const std::string stem = recordStem(record.time);
    const std::string name = stem + std::string(kRecordSuffix);
    if (auto written = writeDurably(folder, name, j.dump(2) + "\n"); !written) return std::unexpected(written.error());
    auto names = recordNamesNewestFirst(folder);
    for (std::size_t i = kKeptCrashRecords; i < names.size(); ++i) {
        std::string_view old = names[i];
        old.remove_suffix(kRecordSuffix.size());
        // The dump beside it goes by the record's own stem, whatever the record says.
        (void)platform::removeEntry(folder / (std::string(old) + std::string(kDumpSuffix)));
        (void)platform::removeEntry(folder / names[i]);
    }
    return name;
}

std::vector<CrashRecord> readCrashRecords(const std::filesystem::path& folder) {
    std::vector<CrashRecord> records;
    for (const auto& name : recordNamesNewestFirst(folder)) {
        auto text = readSmallFile(folder / name);
        if (!text) continue;
        if (auto r = parseRecord(*text)) records.push_back(std::move(*r));
    }
    return records;
}

Status startCompanionWatcher(bool startsHidden) {
    if (activeLink.load()) return {};
    auto exe = ownExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    auto exePath = platform::pathFromUtf8(*exe);
    if (!exePath) return std::unexpected(exePath.error());
    auto link = platform::startWatcher(*exePath, {std::string(kWatchSwitch)});
    if (!link) return std::unexpected(link.error());
    companionLink() = std::move(*link);
    companionLink().writeLine(startsHidden ? kLineHidden : kLineShown);
    platform::installCrashReporter(companionLink(), kLineCrashPrefix);
    activeLink.store(&companionLink(), std::memory_order_release);
    return {};
}

void tellWatcherWindowShown(bool shown) { tell(shown ? kLineShown : kLineHidden); }

void tellWatcherQuitting() {
    if (quitTold.exchange(true)) return;
    tell(kLineQuit);
}

std::optional<std::string> takeGaveUpNotice() {
    auto folder = crashFolder();
    if (!folder) return std::nullopt;
    auto mark = *folder / kGaveUpMarkName;
    auto meta = platform::lookupEntry(mark);
    if (!meta || meta->kind != platform::FileKind::Regular) return std::nullopt;
    if (!platform::removeEntry(mark)) return std::nullopt;  // told once, or not at all
    return std::string(kStoppedRepeatedlyText);
}

std::optional<int> runWatcherIfRequested(int argc, char** argv) {
    if (argc < 2 || !argv[1] || argv[1] != kWatchSwitch) return std::nullopt;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto watch = platform::CompanionWatch::attach(args);
    if (!watch) return EXIT_FAILURE;

    bool hidden = false;
    EndKind kind = EndKind::Vanished;
    std::string report;
    while (auto line = watch->readLine()) {
        if (*line == kLineShown) {
            hidden = false;
        } else if (*line == kLineHidden) {
            hidden = true;
        } else if (*line == kLineQuit) {
            kind = EndKind::Quit;
            break;
        } else if (line->starts_with(kLineCrashPrefix)) {
            kind = EndKind::Crash;
            report = line->substr(kLineCrashPrefix.size());
            break;
        }
    }
    if (kind == EndKind::Quit) {
        // Whatever follows a quit is the quit's own: wait for the end, then nothing.
        while (watch->readLine()) {
        }
        return EXIT_SUCCESS;
    }

    const auto now = Clock::now();
    CrashRecord record{.time = crashTimeText(now), .version = settings::kVersion};
    auto folder = crashFolder();
    if (folder && !platform::createDirectories(*folder)) folder = fail("no crash folder");
    platform::CrashDetails details =
        kind == EndKind::Crash ? watch->reportedEnd(report, folder ? *folder : std::filesystem::path(),
                                                    recordStem(record.time))
                               : platform::CrashDetails{};
    // The companion is gone once its end of the pipe is: only then may a new one take its place.
    while (watch->readLine()) {
    }
    if (kind == EndKind::Vanished) details = watch->unreportedEnd();

    std::vector<PastEnd> earlier;
    if (folder) {
        for (const auto& r : readCrashRecords(*folder))
            if (auto t = parseCrashTime(r.time)) earlier.push_back({*t, r.gaveUp});
    }
    const AfterEnd after = decideAfterEnd(kind, earlier, now);

    record.cause = details.cause.empty() ? std::string(kVanishedCause) : details.cause;
    record.address = details.address;
    record.module = details.module;
    record.offset = details.offset;
    record.dump = details.dumpFile;
    record.gaveUp = after == AfterEnd::GiveUp;
    if (folder) (void)writeCrashRecord(*folder, record);

    if (after == AfterEnd::GiveUp) {
        if (folder) (void)writeDurably(*folder, kGaveUpMarkName, record.time + "\n");
        return EXIT_SUCCESS;
    }
    auto exe = ownExecutablePath();
    if (!exe) return EXIT_FAILURE;
    auto exePath = platform::pathFromUtf8(*exe);
    if (!exePath) return EXIT_FAILURE;
    std::vector<std::string> restartArgs;
    if (hidden) restartArgs.emplace_back(kTraySwitch);
    return platform::startDetached(*exePath, restartArgs) ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace tolvera
