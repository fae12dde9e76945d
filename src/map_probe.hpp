#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "error.hpp"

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

}  // namespace tolvera
