#include "platform/system_info.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <lmcons.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/files.hpp"
#include "platform/win32.hpp"

namespace tolvera::platform {
namespace {

// The loaded system's own names for its version: GetVersionEx answers for the version the
// program's manifest names, not the one that runs.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
using WineVersionFn = const char*(CDECL*)();

}  // namespace

std::string systemVersion() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    std::string text = "Windows";
    if (auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
        get && get(&info) == 0) {
        text += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                std::to_string(info.dwBuildNumber);
    }
    if (auto wine = ntdll ? reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                          : nullptr) {
        text += " (Wine " + std::string(wine()) + ")";
    }
    return text;
}

std::string integrityLevel() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "unknown: " + win::lastErrorText("token");
    win::UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
    std::string buffer(size ? size : 1, '\0');
    if (!size || !GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.data(), size, &size)) {
        return "unknown: " + win::lastErrorText("integrity level");
    }
    auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data());
    DWORD count = *GetSidSubAuthorityCount(label->Label.Sid);
    DWORD rid = count ? *GetSidSubAuthority(label->Label.Sid, count - 1) : 0;
    std::string level = rid >= SECURITY_MANDATORY_SYSTEM_RID       ? "system"
                        : rid >= SECURITY_MANDATORY_HIGH_RID       ? "high (administrator)"
                        : rid > SECURITY_MANDATORY_MEDIUM_RID      ? "medium plus"
                        : rid >= SECURITY_MANDATORY_MEDIUM_RID     ? "medium"
                        : rid >= SECURITY_MANDATORY_LOW_RID        ? "low"
                                                                   : "untrusted";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04lX", static_cast<unsigned long>(rid));
    return level + " (" + hex + ")";
}

Result<std::filesystem::path> ownDataFolder() {
    auto local = win::knownFolder(FOLDERID_LocalAppData);
    if (!local) return fail("no local application data folder: " + local.error().text);
    auto folder = *local / L"TolveraReforgedCompanion";
    if (auto made = createDirectories(folder); !made) return std::unexpected(made.error());
    return folder;
}

Status showTextFile(const std::filesystem::path& file) {
    // Notepad from the system folder by its full path: never one that the current folder or PATH
    // would find, and no shell reads the command line.
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail(win::lastErrorText("system folder"));
    const std::wstring notepad = std::wstring(system, n) + L"\\notepad.exe";
    std::wstring line = win::windowsCommandLine(notepad, {file.native()});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(notepad.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return fail(win::lastErrorText("cannot start Notepad"));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

std::vector<std::string> accountNames() {
    std::vector<std::string> names;
    auto add = [&](std::wstring_view name) {
        if (name.empty()) return;
        std::string text = win::toUtf8(name);
        if (!text.empty() && std::find(names.begin(), names.end(), text) == names.end()) names.push_back(std::move(text));
    };
    wchar_t user[UNLEN + 1];
    DWORD units = UNLEN + 1;
    if (GetUserNameW(user, &units) && units > 0) add(std::wstring_view(user, units - 1));
    if (const wchar_t* env = _wgetenv(L"USERNAME")) add(env);
    return names;
}

void showFailure(const std::string& title, const std::string& text) {
    auto wide = [](const std::string& s) { return win::toWide(s).value_or(std::wstring(L"?")); };
    MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace tolvera::platform
