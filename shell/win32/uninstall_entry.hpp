#pragma once

// The set-up's entry in Windows' list of programs, kept true after a self-update: the updater
// replaces only the program file, so the entry would go on naming the version the set-up wrote.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/settings.hpp"

namespace tolvera::win32shell {

// Where the set-up writes its entry, under HKEY_CURRENT_USER.
inline constexpr const wchar_t* kUninstallEntryKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolveraReforgedCompanion";

enum class UninstallEntryRefresh { Updated, NoEntry, OtherFolder };

// Sets the entry's DisplayVersion to `version` and its EstimatedSize to the size of the files in
// `programFolder` (in KiB, as the set-up counts it) when the entry under `root`\`key` names
// `programFolder` as its InstallLocation. A missing entry (a copy run without the set-up) and an
// entry of another installation are left as they are.
Result<UninstallEntryRefresh> refreshUninstallEntry(HKEY root, const std::wstring& key,
                                                    const std::filesystem::path& programFolder,
                                                    std::string_view version);

// The same for this program: its own folder, the set-up's key of the current user.
Result<UninstallEntryRefresh> refreshOwnUninstallEntry(std::string_view version = settings::kVersion);

}  // namespace tolvera::win32shell
