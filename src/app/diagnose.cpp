#include "app/diagnose.hpp"

#include <algorithm>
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
constexpr const char* kAccountName = "%USERNAME%";
#else
constexpr const char* kHomeName = "~";
constexpr const char* kAccountName = "$USER";
#endif
// Names this short are masked only as a whole folder name: anywhere, they would eat the report.
constexpr std::size_t kShortName = 3;

#ifdef _WIN32
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
#endif

bool sameChar(char a, char b) {
#ifdef _WIN32
    return foldAscii(a) == foldAscii(b);  // Windows names ignore case
#else
    return a == b;
#endif
}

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
            if (!sameChar(text[at + k], home_[k])) return false;
        }
        std::size_t end = at + home_.size();
        return end == text.size() || text[end] == '/' || text[end] == '\\' || text[end] == '"' || text[end] == ' ';
    }
    std::string home_;
};

// Whether the character at `at` ends a folder name (the text's end does too).
bool boundary(const std::string& text, std::size_t at) {
    if (at >= text.size()) return true;
    char c = text[at];
    return c == '/' || c == '\\' || c == '"' || c == ' ' || c == ':' || c == ',' || c == '(' || c == ')';
}

// Writes the account's names as kAccountName wherever they stand, not only in the home folder's
// path: Documents redirected to \\server\users\<name>, moved to D:\<name>\문서, or a link's target.
class NameMask {
public:
    explicit NameMask(std::vector<std::string> names) : names_(std::move(names)) {
        // The longest first, so that "ann" does not cut "annmarie" in two.
        std::sort(names_.begin(), names_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    }
    std::string operator()(const std::string& text) const {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (auto n = matchAt(text, i)) {
                out += kAccountName;
                i += n;
            } else {
                out += text[i++];
            }
        }
        return out;
    }

private:
    std::size_t matchAt(const std::string& text, std::size_t at) const {
        for (const auto& name : names_) {
            if (name.empty() || text.size() - at < name.size()) continue;
            bool same = true;
            for (std::size_t k = 0; same && k < name.size(); ++k) same = sameChar(text[at + k], name[k]);
            if (!same) continue;
            if (name.size() < kShortName &&
                !((at == 0 || boundary(text, at - 1)) && boundary(text, at + name.size())))
                continue;
            return name.size();
        }
        return 0;
    }
    std::vector<std::string> names_;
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
    const NameMask names(platform::accountNames());
    // The home folder is written masked too: its text holds the name the other mask replaces.
    const HomeMask homeMask(home ? names(platform::pathText(*home)) : std::string());
    std::vector<ReportLine> lines;
    auto add = [&](std::string label, const std::string& value) {
        lines.push_back({std::move(label), homeMask(names(value))});
    };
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
