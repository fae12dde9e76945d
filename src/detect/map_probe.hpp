#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tolvera {

// The probe-mode check, first thing at start: when the command line is exactly
// "--probe-game-maps" and a process number, runs the probe and returns its exit status (the caller
// ends the process with it); otherwise returns std::nullopt at once.
std::optional<int> handleMapProbeMode(int argc, char** argv);

// The map files (absolute .w3x/.w3m paths) that process `pid` holds open, de-duplicated by
// lower-cased path keeping the first spelling. Platform unit: map_probe_linux.cpp /
// map_probe_windows.cpp.
Result<std::vector<std::string>> openMapFiles(std::uint32_t pid);

// Starts a probe copy of this program for `pid` (4-second limit, killed on timeout or when `ctx`
// ends) and returns the paths it printed.
Result<std::vector<std::string>> probeGameMaps(const ContextPtr& ctx, std::uint32_t pid);

// The map-file rule shared with map verification: absolute, and the extension after the last dot
// that follows the last "\" or "/" is ".w3x" or ".w3m" in any letter case.
bool isMapFilePath(std::string_view path);

// The result list of openMapFiles: map paths in first-seen order, each path once when compared by
// its lower-cased form, in the letter case it was first seen in.
class MapPathList {
public:
    // Adds `path` when it is a map file not seen yet; true when it was added.
    bool add(std::string path);
    const std::vector<std::string>& paths() const { return paths_; }
    std::vector<std::string> take() { return std::move(paths_); }

private:
    std::vector<std::string> paths_;
    std::unordered_set<std::string> seen_;  // lower-cased
};

// A path with the long-path prefix removed: "\\?\UNC\server\share" becomes
// "\\server\share", any other "\\?\" prefix is dropped, other paths are returned as they are.
std::string stripLongPathPrefix(std::string path);

// ASCII letters lower-cased; other bytes (UTF-8 sequences included) are kept as they are.
std::string lowerAscii(std::string_view text);

// The probe copy's answer: a JSON array of strings and a line break.
std::string mapProbeAnswer(const std::vector<std::string>& paths);

// Tests run the probe copy from a program of their choice instead of this executable.
void setProbeProgramForTesting(std::string path);

inline constexpr const char* kProbeFlag = "--probe-game-maps";
// The game runs with rights this program lacks (as administrator while the companion does not):
// its open files cannot be read. openMapFiles fails with this text, the probe copy ends with the
// status below, and probeGameMaps fails with the text again.
inline constexpr const char* kGameNotReadable = "the game runs with higher rights; its open files cannot be read";
inline constexpr int kProbeNotReadableStatus = 5;
inline constexpr auto kProbeLimit = std::chrono::seconds(4);

}  // namespace tolvera
