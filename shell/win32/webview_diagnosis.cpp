#include "webview_diagnosis.hpp"

#include <windows.h>
#include <shlobj.h>

#include <cwctype>
#include <optional>
#include <sstream>

#include "platform/files.hpp"
#include "platform/system_info.hpp"
#include "platform/win32.hpp"
#include "process_failures.hpp"

namespace tolvera::win32shell {

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kPolicyKey = L"Software\\Policies\\Microsoft\\Edge\\WebView2";
// Where Chromium's crash handler puts its dumps, inside the user-data folder.
constexpr const wchar_t* kCrashDumpFolder = L"EBWebView\\Crashpad\\reports";

bool startsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && _wcsnicmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, the AdditionalBrowserArguments policy.
bool hasArguments(std::wstring_view name) {
    return name.find(L"ARGUMENTS") != std::wstring_view::npos || name.find(L"Arguments") != std::wstring_view::npos;
}

std::string shown(std::wstring_view name, const std::wstring& value) {
    std::string text = win::toUtf8(value);
    return hasArguments(name) ? argumentsWithoutValues(text) : text;
}

struct Variable {
    std::wstring name;
    std::wstring value;
};

// The variables that change what the runtime does, in the environment block's order.
std::vector<Variable> runtimeVariables() {
    std::vector<Variable> found;
    LPWCH block = GetEnvironmentStringsW();
    if (!block) return found;
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        std::wstring_view text(entry);
        auto equals = text.find(L'=', 1);  // "=C:" entries of the drives start with "="
        if (equals == std::wstring_view::npos) continue;
        std::wstring_view name = text.substr(0, equals);
        if (startsWithNoCase(name, L"WEBVIEW2_") || startsWithNoCase(name, L"COREWEBVIEW2_")) {
            found.push_back({std::wstring(name), std::wstring(text.substr(equals + 1))});
        }
    }
    FreeEnvironmentStringsW(block);
    return found;
}

std::wstring programFileName() {
    wchar_t self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
    return fs::path(std::wstring(self, n)).filename().wstring();
}

struct Policy {
    const char* root;
    std::wstring name;    // the policy: BrowserExecutableFolder, UserDataFolder, ...
    std::wstring appId;   // the program it is for: its file name or "*"
    std::wstring value;
};

// Each policy value that applies to this program (its file name or "*"), HKLM first, as the
// runtime looks.
std::vector<Policy> runtimePolicies() {
    std::vector<Policy> found;
    const std::wstring self = programFileName();
    const std::pair<HKEY, const char*> roots[] = {{HKEY_LOCAL_MACHINE, "HKLM"}, {HKEY_CURRENT_USER, "HKCU"}};
    for (const auto& [root, rootName] : roots) {
        HKEY policies = nullptr;
        if (RegOpenKeyExW(root, kPolicyKey, 0, KEY_READ, &policies) != ERROR_SUCCESS) continue;
        wchar_t policy[256];
        for (DWORD i = 0;; ++i) {
            DWORD policyLength = DWORD(std::size(policy));
            if (RegEnumKeyExW(policies, i, policy, &policyLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            HKEY key = nullptr;
            if (RegOpenKeyExW(policies, policy, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
            wchar_t appId[512];
            BYTE data[4096];
            for (DWORD v = 0;; ++v) {
                DWORD appIdLength = DWORD(std::size(appId)), type = 0, size = sizeof data;
                LSTATUS got = RegEnumValueW(key, v, appId, &appIdLength, nullptr, &type, data, &size);
                if (got == ERROR_MORE_DATA) continue;  // nothing of ours is that long
                if (got != ERROR_SUCCESS) break;
                std::wstring_view id(appId, appIdLength);
                if (id != L"*" && _wcsicmp(std::wstring(id).c_str(), self.c_str()) != 0) continue;
                std::wstring value;
                if ((type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t)) {
                    value.assign(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
                    while (!value.empty() && value.back() == L'\0') value.pop_back();
                } else if (type == REG_DWORD && size == sizeof(DWORD)) {
                    value = std::to_wstring(*reinterpret_cast<const DWORD*>(data));
                } else {
                    value = L"(a value of type " + std::to_wstring(type) + L")";
                }
                found.push_back({rootName, policy, std::wstring(id), std::move(value)});
            }
            RegCloseKey(key);
        }
        RegCloseKey(policies);
    }
    return found;
}

std::string crashDumpState(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return platform::pathText(folder) + ": none yet";
    int dumps = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (entry.path().extension() == L".dmp") ++dumps;
    }
    return platform::pathText(folder) + ": " + std::to_string(dumps) + " dump(s)";
}

}  // namespace

fs::path webViewUserDataFolder() {
    auto local = win::knownFolder(FOLDERID_LocalAppData);
    return local ? *local / L"TolveraReforgedCompanion" / L"WebView2" : fs::path();
}

std::string argumentsWithoutValues(const std::string& arguments) {
    std::istringstream in(arguments);
    std::string out;
    for (std::string word; in >> word;) {
        if (!out.empty()) out += ' ';
        if (!word.starts_with("-")) {
            out += "…";
            continue;
        }
        auto equals = word.find('=');
        out += equals == std::string::npos ? word : word.substr(0, equals + 1) + "…";
    }
    return out;
}

std::vector<ReportLine> webViewDiagnoseFacts() {
    std::vector<ReportLine> facts;
    auto folder = platform::ownDataFolder();
    ProcessFailureLog log = folder ? loadProcessFailures(*folder) : ProcessFailureLog{};
    facts.push_back({"web view failures", log.failures().empty()
                                               ? std::string("none kept")
                                               : std::to_string(log.failures().size()) + " kept (the last " +
                                                     std::to_string(ProcessFailureLog::kKept) + " at most, newest last)"});
    int n = 0;
    for (const auto& failure : log.failures()) {
        facts.push_back({"web view failure " + std::to_string(++n), describeProcessFailure(failure)});
    }
    if (auto since = log.gpuOffSince()) {
        facts.push_back({"web view GPU", "turned off (--disable-gpu) at " + utcText(*since) +
                                             " after repeated GPU process failures, for the rest of that run"});
    } else {
        facts.push_back({"web view GPU", "on"});
    }

    // The runtime takes these in place of the program's own values, or adds them to its own.
    auto variables = runtimeVariables();
    auto policies = runtimePolicies();
    std::optional<fs::path> dataFolder;
    for (const auto& v : variables) {
        facts.push_back({"environment " + win::toUtf8(v.name), shown(v.name, v.value)});
        if (_wcsicmp(v.name.c_str(), L"WEBVIEW2_USER_DATA_FOLDER") == 0 && !v.value.empty()) dataFolder = fs::path(v.value);
    }
    for (const auto& p : policies) {
        facts.push_back({std::string("policy ") + p.root + " " + win::toUtf8(p.name) + " (" + win::toUtf8(p.appId) + ")",
                         shown(p.name, p.value)});
        if (!dataFolder && p.name == L"UserDataFolder" && p.appId != L"*" && !p.value.empty()) dataFolder = fs::path(p.value);
    }
    if (variables.empty() && policies.empty()) facts.push_back({"web view overrides", "none"});

    facts.push_back({"web view crash dumps", crashDumpState(dataFolder.value_or(webViewUserDataFolder()) / kCrashDumpFolder)});
    return facts;
}

}  // namespace tolvera::win32shell
