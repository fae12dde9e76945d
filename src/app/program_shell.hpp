#pragma once

// The program's window, tray icon and tray menu, as start-up puts them into the shell. The Windows
// tests' harness wires its shell with the same function, so it runs what the program runs.

#include <functional>
#include <span>
#include <vector>

#include "app/desktop_shell.hpp"

namespace tolvera {

inline constexpr const char* kAppName = "Tolvera Reforged Companion";

// The tray menu's items, in their order on the menu.
enum class TrayItem : unsigned { Open, CheckUpdates, Separator, Quit };

struct TrayActions {
    std::function<void()> open;
    std::function<void()> checkUpdates;
    std::function<void()> quit;
};

// The menu, each item in its TrayItem place.
std::vector<TrayMenuItem> programTrayMenu(const TrayActions& actions);

// Creates the window (closing it hides it: the program stays in the tray), the tray icon and its
// menu with `icon` (the shell's programIcon(), which each shell's build embeds). `checkUpdates`
// runs once the window is in view. Fails only where the window fails.
Status wireProgramShell(DesktopShell& ui, std::span<const unsigned char> icon, std::function<void()> checkUpdates);

}  // namespace tolvera
