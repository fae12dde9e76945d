#include "detect/game_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "detect/map_probe.hpp"

namespace tolvera {
namespace {

constexpr std::array<std::string_view, 3> kGameNames = {"warcraft iii.exe", "warcraftiii.exe", "war3.exe"};

bool isGameName(std::string_view path) {
    auto sep = path.find_last_of("/\\");
    auto base = lowerAscii(sep == std::string_view::npos ? path : path.substr(sep + 1));
    return std::find(kGameNames.begin(), kGameNames.end(), base) != kGameNames.end();
}

std::string readLink(const std::string& path) {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// The process's first argument: /proc/PID/cmdline up to its first NUL.
std::string readArgv0(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        auto nul = chunk.find('\0');
        out.append(chunk.substr(0, nul));
        if (nul != std::string_view::npos || out.size() > 65536) break;
    }
    ::close(fd);
    return out;
}

// Another user's process: the system refuses this user the list of its open files. It is not
// the player's game, whatever it runs.
bool anotherUsers(const std::string& base) {
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds) {
        ::closedir(fds);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

}  // namespace

Result<std::vector<GameProcess>> listGameProcesses() {
    DIR* d = ::opendir("/proc");
    if (!d) return fail(kProcessListFailed);
    std::vector<std::uint32_t> pids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 0 && pid <= UINT32_MAX) pids.push_back(static_cast<std::uint32_t>(pid));
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());

    std::vector<GameProcess> games;
    for (auto pid : pids) {
        std::string base = "/proc/" + std::to_string(pid);
        // Wine's own loader is the executable, and the game's Windows path is its argv[0].
        std::string path = readLink(base + "/exe");
        if (path.empty() || !isGameName(path)) path = readArgv0(base + "/cmdline");
        if (path.empty() || !isGameName(path) || anotherUsers(base)) continue;
        games.push_back({.PID = pid, .Path = std::move(path), .MapPath = {}});
    }
    return games;
}

Result<std::vector<GameProcess>> gameProcesses(const ContextPtr& ctx) {
    auto listCtx = Context::withTimeout(ctx, kProcessListLimit);
    const CancelOnExit cancelOnExit(listCtx);

    auto games = listGameProcesses();
    if (!games || listCtx->done()) return fail(kProcessListFailed);
    // The open maps are read here rather than by a probe copy: reading /proc cannot hang the way a
    // handle's path query can on Windows, and a copy of this program costs far more to start than
    // the reading itself.
    for (auto& game : *games) {
        if (listCtx->done()) break;
        auto maps = openMapFiles(static_cast<std::uint32_t>(game.PID));
        if (maps && maps->size() == 1) game.MapPath = std::move(maps->front());
    }
    return games;
}

}  // namespace tolvera
