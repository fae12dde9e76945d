#pragma once

// The Windows process listing's name rule, apart for its tests. Windows build only.

#include <string_view>

namespace tolvera::win {

// Whether a process image name (the file name alone, as the system's process list gives it) is
// one of the game's three, compared without regard to letter case.
bool isGameImageName(std::wstring_view imageName);

}  // namespace tolvera::win
