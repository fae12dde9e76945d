#pragma once

// The Windows process listing's name rule, apart for its tests. Windows build only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tolvera::win {

// Whether a process image name (the file name alone, as the system's process list gives it) is
// one of the game's three, compared without regard to letter case.
bool isGameImageName(std::wstring_view imageName);

// What the listing asks the system of a process to tell the player's own from another user's:
// its session, and whether it runs as this program's user (nullopt where the system does not say,
// as for a game started as administrator, whose token this program may not read).
struct ProcessOwnerLookups {
    std::function<std::optional<std::uint32_t>(std::uint32_t pid)> sessionOf;
    std::function<std::optional<bool>(std::uint32_t pid)> sameUser;
};
// Replaces the lookups for the listing (an empty member: the system's); tests only.
void setProcessOwnerLookupsForTesting(ProcessOwnerLookups lookups);

// The player's own process: not in another session (fast user switching) and not known to run as
// another user. What the system will not tell counts as the player's.
bool isPlayersProcess(std::uint32_t pid);

}  // namespace tolvera::win
