#include "detect/game_processes_windows.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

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

std::optional<std::uint32_t> systemSessionOf(std::uint32_t pid) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
    return session;
}

// The user a token runs as, as the bytes of its security identifier.
std::optional<std::string> tokenUser(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::string buffer(size, '\0');
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) return std::nullopt;
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

std::optional<std::string> processUser(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    UniqueHandle token(raw);
    return tokenUser(token.get());
}

std::optional<bool> systemSameUser(std::uint32_t pid) {
    static const std::optional<std::string> own = processUser(GetCurrentProcess());
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process || !own) return std::nullopt;
    auto user = processUser(process.get());
    if (!user) return std::nullopt;
    return *user == *own;
}

Mutex ownerMu;
ProcessOwnerLookups ownerLookups GUARDED_BY(ownerMu);

ProcessOwnerLookups currentLookups() {
    MutexLock lock(ownerMu);
    ProcessOwnerLookups l = ownerLookups;
    if (!l.sessionOf) l.sessionOf = systemSessionOf;
    if (!l.sameUser) l.sameUser = systemSameUser;
    return l;
}

}  // namespace

void setProcessOwnerLookupsForTesting(ProcessOwnerLookups lookups) {
    MutexLock lock(ownerMu);
    ownerLookups = std::move(lookups);
}

bool isPlayersProcess(std::uint32_t pid) {
    auto lookups = currentLookups();
    auto own = lookups.sessionOf(GetCurrentProcessId());
    auto theirs = lookups.sessionOf(pid);
    if (own && theirs && *own != *theirs) return false;
    auto same = lookups.sameUser(pid);
    return !same || *same;
}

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
        // Another user's game (fast user switching on a family PC) is neither the player's game nor
        // one to advise about administrator rights.
        if (!win::isGameImageName(entry.szExeFile) || !win::isPlayersProcess(entry.th32ProcessID)) continue;
        games.push_back({.PID = entry.th32ProcessID, .Path = win::imagePath(entry.th32ProcessID), .MapPath = {}});
    } while (Process32NextW(snapshot.get(), &entry));
    std::sort(games.begin(), games.end(), [](const auto& a, const auto& b) { return a.PID < b.PID; });
    return games;
}

Result<std::vector<GameProcess>> gameProcesses(const ContextPtr& ctx) {
    auto budget = Context::withTimeout(ctx, kProcessListLimit);
    const CancelOnExit cancelOnExit(budget);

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
