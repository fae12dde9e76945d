// The uninstall entry that a copy refreshes at its start: only the entry that names the copy's
// own folder takes the copy's version and size; a copy without an entry writes none.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "uninstall_entry.hpp"
#include "windows_test_support.hpp"

namespace tolvera::win32shell {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kKey = L"Software\\TolveraReforgedCompanionTests\\UninstallEntry";

std::optional<std::wstring> text(const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(buffer);
}
std::optional<DWORD> number(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) return std::nullopt;
    return value;
}
void setText(const wchar_t* name, const std::wstring& value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(wchar_t)));
}

struct Case {
    const char* name;
    bool entry;
    // The entry's InstallLocation, made from the copy's folder; nothing: no such value.
    std::optional<std::wstring> (*location)(const fs::path& folder);
    UninstallEntryRefresh expected;
};

std::wstring upperWithSlash(const fs::path& folder) {
    std::wstring text = folder.wstring() + L"\\";
    CharUpperBuffW(text.data(), DWORD(text.size()));
    return text;
}

const Case kCases[] = {
    {"the copy's own folder", true, [](const fs::path& f) { return std::optional(f.wstring()); }, UninstallEntryRefresh::Updated},
    {"the copy's folder in other case, with a trailing separator", true,
     [](const fs::path& f) { return std::optional(upperWithSlash(f)); }, UninstallEntryRefresh::Updated},
    {"another installation's folder", true,
     [](const fs::path& f) { return std::optional((f.parent_path() / L"다른 폴더").wstring()); },
     UninstallEntryRefresh::OtherFolder},
    {"an entry without a location", true, [](const fs::path&) { return std::optional<std::wstring>(); },
     UninstallEntryRefresh::OtherFolder},
    {"no entry: a copy run without the set-up", false, [](const fs::path&) { return std::optional<std::wstring>(); },
     UninstallEntryRefresh::NoEntry},
};

TEST(UninstallEntry, TakesTheCopysVersionAndSizeOnlyWhereItNamesTheCopysFolder) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
        wintest::TempFolder work;
        fs::path folder = work.path() / L"설치 폴더";
        fs::create_directories(folder / "sub");
        // 3,000 + 1,000 bytes: 4 KiB (3.9 rounded up); a folder inside counts for nothing.
        std::ofstream(folder / "TolveraReforgedCompanion.exe", std::ios::binary) << std::string(3000, 'x');
        std::ofstream(folder / "uninstall.exe", std::ios::binary) << std::string(1000, 'x');
        std::ofstream(folder / "sub" / "big", std::ios::binary) << std::string(9000, 'x');
        if (c.entry) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
            RegCloseKey(key);
            setText(L"DisplayVersion", L"0.1.0");
            DWORD old = 77;
            RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"EstimatedSize", REG_DWORD, &old, sizeof old);
            if (auto location = c.location(folder)) setText(L"InstallLocation", *location);
        }

        auto refreshed = refreshUninstallEntry(HKEY_CURRENT_USER, kKey, folder, "0.2.0");
        ASSERT_TRUE(refreshed) << refreshed.error().text;
        EXPECT_EQ(*refreshed, c.expected);
        if (c.expected == UninstallEntryRefresh::Updated) {
            EXPECT_EQ(text(L"DisplayVersion"), L"0.2.0");
            EXPECT_EQ(number(L"EstimatedSize"), 4u);
        } else if (c.entry) {
            EXPECT_EQ(text(L"DisplayVersion"), L"0.1.0");
            EXPECT_EQ(number(L"EstimatedSize"), 77u);
        } else {
            HKEY key = nullptr;
            EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS) << "an entry was made";
            if (key) RegCloseKey(key);
        }
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\TolveraReforgedCompanionTests");
}

}  // namespace
}  // namespace tolvera::win32shell
