#include "app/diagnose.hpp"

#include <cstdio>
#include <cstdlib>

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

#ifdef _WIN32
constexpr const char* kHomeName = "%USERPROFILE%";
#else
constexpr const char* kHomeName = "~";
#endif

#ifdef _WIN32
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
#endif

// Writes every path under the home folder from kHomeName on: the home folder's name is the user's.
class HomeMask {
public:
    explicit HomeMask(std::string home) : home_(std::move(home)) {
        while (home_.size() > 1 && (home_.back() == '/' || home_.back() == '\\')) home_.pop_back();
    }
    std::string operator()(std::string text) const {
        if (home_.empty()) return text;
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (startsHere(text, i)) {
                out += kHomeName;
                i += home_.size();
            } else {
                out += text[i++];
            }
        }
        return out;
    }

private:
    // The home folder's text at `at`, followed by a separator or the end (not "/home/ann2" for "/home/ann").
    bool startsHere(const std::string& text, std::size_t at) const {
        if (text.size() - at < home_.size()) return false;
        for (std::size_t k = 0; k < home_.size(); ++k) {
#ifdef _WIN32
            if (foldAscii(text[at + k]) != foldAscii(home_[k])) return false;  // Windows names ignore case
#else
            if (text[at + k] != home_[k]) return false;
#endif
        }
        std::size_t end = at + home_.size();
        return end == text.size() || text[end] == '/' || text[end] == '\\' || text[end] == '"' || text[end] == ' ';
    }
    std::string home_;
};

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

bool holdsGame(const fs::path& documents) {
    std::error_code ec;
    return fs::is_directory(documents / kGameFolderName, ec);
}

}  // namespace

std::string diagnoseReport(const ContextPtr& parent, const std::vector<ReportLine>& shellFacts) {
    auto ctx = Context::withTimeout(parent, kDiagnoseLimit);
    struct CancelOnExit {
        ContextPtr c;
        ~CancelOnExit() { c->cancel(); }
    } cancelOnExit{ctx};

    auto home = platform::homeDirectory();
    const HomeMask mask(home ? platform::pathText(*home) : std::string());
    std::vector<ReportLine> lines;
    auto add = [&](std::string label, std::string value) { lines.push_back({std::move(label), mask(std::move(value))}); };
    auto path = [](const fs::path& p) { return platform::pathText(p); };

    add("program version", settings::kVersion);
    add("system", platform::systemVersion());
    add("integrity level", platform::integrityLevel());
    for (const auto& fact : shellFacts) add(fact.label, fact.value);

    auto documents = documentsFolders();
    if (!documents) {
        add("documents", documents.error().text);
    } else {
        auto described = [&](const fs::path& p) {
            return path(p) + (holdsGame(p) ? " (holds Warcraft III)" : " (no Warcraft III folder)");
        };
        add("home folder's Documents", described(documents->profile));
        add("desktop's Documents", documents->known ? described(*documents->known)
                                                    : "none: " + documents->known.error().text);
        add("Documents used", path(documents->chosen));
    }
    if (auto bridge = bridgeDirectory()) {
        add("file bridge folder", path(*bridge) + ": " + folderState(*bridge));
        auto ardenix = bridge->parent_path() / kArdenixFolderName;
        add("Ardenix bridge folder", path(ardenix) + ": " + folderState(ardenix));
    } else {
        add("bridge folders", bridge.error().text);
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

    std::string report = std::string(kDiagnoseTitle) + "\n";
    for (const auto& line : lines) report += line.label + ": " + line.value + "\n";
    return report;
}

std::optional<int> runDiagnoseIfRequested(int argc, char** argv,
                                          const std::function<std::vector<ReportLine>()>& shellFacts) {
    bool asked = false;
    for (int i = 1; i < argc && argv[i]; ++i) asked = asked || argv[i] == kDiagnoseSwitch;
    if (!asked) return std::nullopt;

    std::string report = diagnoseReport(Context::background(), shellFacts ? shellFacts() : std::vector<ReportLine>{});
    auto folder = platform::ownDataFolder();
    Status shown = folder ? Status{} : Status(std::unexpected(folder.error()));
    if (folder) {
        const fs::path file = *folder / kDiagnoseFileName;
        fs::path temp = file;
        temp += ".tmp";
#ifdef _WIN32
        // Notepad of older Windows reads a file without this mark in the ANSI code page.
        const std::string bytes = "\xEF\xBB\xBF" + report;
#else
        const std::string& bytes = report;
#endif
        shown = platform::writeFileDurably(temp, file, bytes);
        if (shown) shown = platform::showTextFile(file);
    }
#ifndef _WIN32
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
#endif
    if (!shown) {
        std::fprintf(stderr, "tolvera-reforged-companion: %s\n", shown.error().text.c_str());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

}  // namespace tolvera
