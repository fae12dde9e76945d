#include "app/diagnose.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/account_mask.hpp"
#include "app/crash_watch.hpp"
#include "ardenix/ardenix_bridge.hpp"
#include "base/settings.hpp"
#include "bridge/bridge.hpp"
#include "detect/game_processes.hpp"
#include "detect/map_probe.hpp"
#include "platform/files.hpp"
#include "platform/system_info.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

// The whole report, games and probes included, never takes longer than this.
constexpr auto kDiagnoseLimit = std::chrono::seconds(30);

std::string folderState(const fs::path& folder) {
    std::error_code ec;
    auto status = fs::symlink_status(folder, ec);
    if (ec || status.type() == fs::file_type::not_found) return "missing";
    if (status.type() != fs::file_type::directory) return "not a folder";
    std::string state = "exists";
    // Whether a request waits says whether the map writes and nothing takes it; what it says stays out.
    if (fs::exists(fs::symlink_status(folder / kRequestFileName, ec))) state += ", a request is waiting";
    return state;
}

// What the box says: what failed, why, and (when known) where the report was to be.
std::string toldFailure(std::string_view what, std::string_view reason, const fs::path& file) {
    std::string text(what);
    text += '\n';
    text += reason;
    if (!file.empty()) {
        text += '\n';
        text += platform::pathText(file);
    }
    return text;
}

}  // namespace

std::string diagnoseReport(const ContextPtr& parent, const std::vector<ReportLine>& shellFacts) {
    auto ctx = Context::withTimeout(parent, kDiagnoseLimit);
    const CancelOnExit cancelOnExit(ctx);

    auto home = platform::homeDirectory();
    const AccountMask mask(platform::accountNames(), home ? platform::pathText(*home) : std::string());
    std::vector<ReportLine> lines;
    auto add = [&](std::string label, const std::string& value) { lines.push_back({std::move(label), mask(value)}); };
    // The system's own words, which hold no path; on Linux "root" is both a login name and a level.
    auto addFact = [&](std::string label, std::string value) { lines.push_back({std::move(label), std::move(value)}); };
    auto path = [](const fs::path& p) { return platform::pathText(p); };

    addFact("program version", settings::kVersion);
    addFact("system", platform::systemVersion());
    addFact("integrity level", platform::integrityLevel());
    for (const auto& fact : shellFacts) add(fact.label, fact.value);

    auto documents = documentsFolders();
    if (!documents) {
        add("documents", documents.error().text);
    } else {
        auto described = [&](const fs::path& p) {
            std::string text = path(p) + (holdsGame(p) ? " (holds Warcraft III)" : " (no Warcraft III folder)");
            // Where a linked Documents really is says where the game's files end up.
            std::error_code ec;
            if (fs::is_symlink(p, ec)) {
                auto target = fs::read_symlink(p, ec);
                if (!ec) text += " (a link to " + path(target) + ")";
            }
            return text;
        };
        add("home folder's Documents", described(documents->profile));
        add("desktop's Documents", documents->known ? described(*documents->known)
                                                    : "none: " + documents->known.error().text);
        // What the bridges serve as things stand: a running companion takes up a folder whose
        // game folder appears later.
        const auto candidates = documentsCandidates(*documents);
        const auto served = documentsServed(candidates);
        std::string servedText;
        for (const auto& d : served) servedText += (servedText.empty() ? "" : ", ") + path(d);
        add("Documents served", servedText);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& d = candidates[i];
            const bool serving = std::find(served.begin(), served.end(), d) != served.end();
            const std::string suffix = candidates.size() > 1 ? " " + std::to_string(i + 1) : "";
            const std::string note = serving ? "" : " (not served until Warcraft III appears there)";
            for (auto [label, leaf] : {std::pair{"file bridge folder", kFileBridgeFolderName},
                                       std::pair{"Ardenix bridge folder", kArdenixFolderName}}) {
                const fs::path folder = d / kGameFolderName / "CustomMapData" / leaf;
                add(label + suffix, path(folder) + ": " + folderState(folder) + note);
            }
        }
    }

    auto games = gameProcesses(ctx);
    if (!games) {
        add("game processes", "listing failed: " + games.error().text);
    } else {
        add("game processes", std::to_string(games->size()));
        for (const auto& game : *games) {
            const std::string label = "game " + std::to_string(game.PID);
            add(label, game.Path.empty() ? "(no path)" : game.Path);
            if (game.PID <= 0 || game.PID > 0xFFFFFFFFll) {
                add(label + " probe", "no process number");
                continue;
            }
            auto maps = probeGameMaps(ctx, static_cast<std::uint32_t>(game.PID));
            if (!maps) {
                add(label + " probe", "failed: " + maps.error().text);
                continue;
            }
            add(label + " probe", std::to_string(maps->size()) + " map file(s) open");
            for (const auto& map : *maps) add(label + " map", map);
        }
    }

    // The companion's unexpected ends as its watcher kept them, newest first.
    auto crashes = crashFolder();
    const auto records = crashes ? readCrashRecords(*crashes) : std::vector<CrashRecord>{};
    add("crash records", std::to_string(records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const CrashRecord& r = records[i];
        std::string text = r.time + ", version " + r.version + ", " + r.cause;
        if (!r.address.empty()) text += " at " + r.address;
        if (!r.module.empty()) text += ", " + r.module + "+" + r.offset;
        if (!r.dump.empty()) text += ", dump " + r.dump;
        if (r.gaveUp) text += ", not started again";
        add("crash " + std::to_string(i + 1), text);
    }

    std::string report = std::string(kDiagnoseTitle) + "\n";
    for (const auto& line : lines) report += line.label + ": " + line.value + "\n";
    return report;
}

std::optional<int> runDiagnoseIfRequested(int argc, char** argv,
                                          const std::function<std::vector<ReportLine>()>& shellFacts,
                                          const std::function<void(const std::string&)>& tellFailure) {
    auto tell = [&](const std::string& text) {
        if (tellFailure) {
            tellFailure(text);
        } else {
            platform::showFailure(kDiagnoseTitle, text);
        }
    };
    bool asked = false;
    for (int i = 1; i < argc && argv[i]; ++i) asked = asked || argv[i] == kDiagnoseSwitch;
    if (!asked) return std::nullopt;

    std::string report = diagnoseReport(Context::background(), shellFacts ? shellFacts() : std::vector<ReportLine>{});
#ifndef _WIN32
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
#endif
    auto folder = platform::ownDataFolder();
    if (!folder) {
        tell(toldFailure(kDiagnoseWriteFailed, folder.error().text, {}));
        return EXIT_FAILURE;
    }
    const fs::path file = *folder / kDiagnoseFileName;
    fs::path temp = file;
    temp += ".tmp";
#ifdef _WIN32
    // Notepad of older Windows reads a file without this mark in the ANSI code page.
    const std::string bytes = "\xEF\xBB\xBF" + report;
#else
    const std::string& bytes = report;
#endif
    // Started from a shortcut, nobody reads an error stream: the failure, its reason and where the
    // report should be are told in a box.
    if (auto written = platform::writeFileDurably(temp, file, bytes); !written) {
        tell(toldFailure(kDiagnoseWriteFailed, written.error().text, file));
        return EXIT_FAILURE;
    }
    if (auto shown = platform::showTextFile(file); !shown) {
        tell(toldFailure(kDiagnoseOpenFailed, shown.error().text, file));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

}  // namespace tolvera
