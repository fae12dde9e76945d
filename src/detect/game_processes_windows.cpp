#include "detect/game_processes_windows.hpp"

#include <windows.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "base/mutex.hpp"
#include "detect/game_processes.hpp"
#include "detect/map_probe.hpp"
#include "platform/child_process.hpp"
#include "platform/win32.hpp"

namespace tolvera {
namespace win {

namespace {

constexpr auto kListingBudget = std::chrono::seconds(8);
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The value of an environment variable as UTF-8; empty when it is unset.
std::string environmentValue(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return toUtf8(value);
}

// Text from PowerShell: UTF-8 as the script asks for, or, where constrained language mode refused
// that statement, the console's OEM code page (a Korean Windows writes CP949 then).
std::string consoleTextAsUtf8(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > INT_MAX) return std::string(bytes);
    const int size = static_cast<int>(bytes.size());
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0) > 0) return std::string(bytes);
    int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) return std::string(bytes);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), n);
    return toUtf8(wide);
}

// Games whose open map could not be read for want of rights, each said once in the log: the
// listing runs every few seconds and the program is otherwise silent.
Mutex deniedMu;
std::set<std::int64_t> deniedGames GUARDED_BY(deniedMu);

void noteUnreadableGame(std::int64_t pid) {
    {
        MutexLock lock(deniedMu);
        if (!deniedGames.insert(pid).second) return;
    }
    std::fprintf(stderr,
                 "tolvera-reforged-companion: the game (process %lld) runs with higher rights than this program, "
                 "so its open map cannot be found; start both the same way (both as administrator or neither)\n",
                 static_cast<long long>(pid));
}

}  // namespace

std::string powerShellPath(std::string_view systemRoot) {
    return std::string(systemRoot) + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::vector<std::string> powerShellArguments() {
    return {"-NoProfile", "-NonInteractive", "-Command", std::string(kProcessScript)};
}

Result<std::vector<ListedProcess>> decodeProcessList(std::string_view output) {
    if (output.size() > 2 && output.starts_with(kByteOrderMark)) output.remove_prefix(kByteOrderMark.size());
    const std::string text = consoleTextAsUtf8(output);
    try {
        auto j = nlohmann::json::parse(text.begin(), text.end());
        std::vector<ListedProcess> list;
        if (j.is_null()) return list;
        if (!j.is_array()) throw nlohmann::json::type_error::create(302, "type must be array, but is " + std::string(j.type_name()), &j);
        for (const auto& item : j) {
            ListedProcess p;
            if (!item.is_null()) {
                json_field::read(item, "ProcessId", p.ProcessId);
                json_field::read(item, "ExecutablePath", p.ExecutablePath);
                json_field::read(item, "CommandLine", p.CommandLine);
            }
            list.push_back(std::move(p));
        }
        return list;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace win

Result<std::vector<GameProcess>> gameProcesses(const ContextPtr& ctx) {
    auto budget = Context::withTimeout(ctx, win::kListingBudget);
    struct CancelOnExit {
        ContextPtr c;
        ~CancelOnExit() { c->cancel(); }
    } cancelOnExit{budget};

    std::string systemRoot = win::environmentValue(L"SystemRoot");
    if (systemRoot.empty()) return fail(kProcessListFailed);
    auto output = runChecked(budget, win::powerShellPath(systemRoot), win::powerShellArguments());
    if (!output) return fail(kProcessListFailed);

    auto listed = win::decodeProcessList(*output);
    if (!listed) return std::unexpected(listed.error());

    std::vector<GameProcess> games;
    games.reserve(listed->size());
    for (const auto& p : *listed) {
        GameProcess game{.PID = p.ProcessId, .Path = p.ExecutablePath, .MapPath = {}};
        if (p.ProcessId > 0 && p.ProcessId <= std::numeric_limits<std::uint32_t>::max()) {
            auto maps = probeGameMaps(budget, static_cast<std::uint32_t>(p.ProcessId));
            if (maps && maps->size() == 1) game.MapPath = std::move(maps->front());
            if (!maps && maps.error().text == kGameNotReadable) {
                win::noteUnreadableGame(p.ProcessId);
                game.HigherRights = true;
            }
        }
        games.push_back(std::move(game));
    }
    return games;
}

}  // namespace tolvera
