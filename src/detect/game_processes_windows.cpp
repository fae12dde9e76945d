#include "detect/game_processes_windows.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <set>

#include "base/mutex.hpp"
#include "detect/game_processes.hpp"
#include "detect/map_probe.hpp"
#include "platform/win32.hpp"

namespace tolvera {
namespace win {

namespace {

constexpr std::array<std::wstring_view, 3> kGameImageNames = {L"Warcraft III.exe", L"WarcraftIII.exe", L"war3.exe"};
constexpr DWORD kImagePathUnits = 32768;

// The executable's path; empty when the process cannot be opened even for the limited query (a
// protected process, or one that has ended). That right is granted for a game started as
// administrator too, so its path is kept.
std::string imagePath(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    std::wstring buffer(kImagePathUnits, L'\0');
    DWORD units = kImagePathUnits;
    if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &units)) return {};
    buffer.resize(units);
    return toUtf8(buffer);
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

bool isGameImageName(std::wstring_view imageName) {
    if (imageName.size() > INT_MAX) return false;
    return std::any_of(kGameImageNames.begin(), kGameImageNames.end(), [&](std::wstring_view game) {
        return CompareStringOrdinal(imageName.data(), static_cast<int>(imageName.size()), game.data(),
                                    static_cast<int>(game.size()), TRUE) == CSTR_EQUAL;
    });
}

}  // namespace win

Result<std::vector<GameProcess>> listGameProcesses() {
    // The system's own process list: no other program is started to read it.
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return fail(kProcessListFailed);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // The list holds this process at least, so an empty one is a failure.
    if (!Process32FirstW(snapshot.get(), &entry)) return fail(kProcessListFailed);
    std::vector<GameProcess> games;
    do {
        if (!win::isGameImageName(entry.szExeFile)) continue;
        games.push_back({.PID = entry.th32ProcessID, .Path = win::imagePath(entry.th32ProcessID), .MapPath = {}});
    } while (Process32NextW(snapshot.get(), &entry));
    std::sort(games.begin(), games.end(), [](const auto& a, const auto& b) { return a.PID < b.PID; });
    return games;
}

Result<std::vector<GameProcess>> gameProcesses(const ContextPtr& ctx) {
    auto budget = Context::withTimeout(ctx, kProcessListLimit);
    struct CancelOnExit {
        ContextPtr c;
        ~CancelOnExit() { c->cancel(); }
    } cancelOnExit{budget};

    auto games = listGameProcesses();
    if (!games || budget->done()) return fail(kProcessListFailed);
    for (auto& game : *games) {
        // Out of time: the rest keep an empty map; their probes would be stopped at once anyway.
        if (budget->done()) break;
        auto maps = probeGameMaps(budget, static_cast<std::uint32_t>(game.PID));
        if (maps && maps->size() == 1) game.MapPath = std::move(maps->front());
        if (!maps && maps.error().text == kGameNotReadable) {
            win::noteUnreadableGame(game.PID);
            game.HigherRights = true;
        }
    }
    return games;
}

}  // namespace tolvera
