#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

// What a report for support says of the system the program runs on, and where the program keeps
// such a report. Units: system_info_linux.cpp, system_info_windows.cpp.
namespace tolvera::platform {

// The operating system's name, version and build ("Windows 10.0.22631", "Linux 6.1.0-13-amd64"),
// with Wine's version when the program runs under it.
std::string systemVersion();

// The rights the program runs with: the Windows integrity level ("medium", "high (administrator)",
// ...), on Linux whether it runs as root.
std::string integrityLevel();

// The program's own folder for the user (created when missing, owner-only): on Windows
// %LOCALAPPDATA%\TolveraReforgedCompanion, on Linux $XDG_CACHE_HOME (or ~/.cache) /
// tolvera-reforged-companion.
Result<std::filesystem::path> ownDataFolder();

// Shows a text file to the user: on Windows in the system's Notepad, started by its absolute
// path with the file as its one quoted argument; on Linux nothing (the caller prints it).
Status showTextFile(const std::filesystem::path& file);

// The names the user's account goes by, which a report for support must not show: on Windows the
// system's user name and %USERNAME%, on Linux the login name from $USER, $LOGNAME and the user
// database. Each once, empty ones left out.
std::vector<std::string> accountNames();

// Tells the user of a failure that nothing else would show: on Windows in a message box (a program
// started from a shortcut has no error stream anyone reads), on Linux on the error stream.
void showFailure(const std::string& title, const std::string& text);

}  // namespace tolvera::platform
