#include "detect/game_processes_windows.hpp"

#include <windows.h>

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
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

}  // namespace

std::string powerShellPath(std::string_view systemRoot) {
    return std::string(systemRoot) + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::vector<std::string> powerShellArguments() {
    return {"-NoProfile", "-NonInteractive", "-Command", std::string(kProcessScript)};
}

Result<std::vector<ListedProcess>> decodeProcessList(std::string_view output) {
    if (output.size() > 2 && output.starts_with(kByteOrderMark)) output.remove_prefix(kByteOrderMark.size());
    try {
        auto j = nlohmann::json::parse(output.begin(), output.end());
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
        }
        games.push_back(std::move(game));
    }
    return games;
}

}  // namespace tolvera
