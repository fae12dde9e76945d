#include "platform/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files.hpp"

namespace tolvera::platform {

std::string systemVersion() {
    struct utsname name {};
    if (::uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

std::string integrityLevel() { return ::geteuid() == 0 ? "root" : "user"; }

Result<std::filesystem::path> ownDataFolder() {
    std::filesystem::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache && std::filesystem::path(cache).is_absolute()) {
        base = cache;
    } else {
        auto home = homeDirectory();
        if (!home) return std::unexpected(home.error());
        base = *home / ".cache";
    }
    auto folder = base / "tolvera-reforged-companion";
    if (auto made = createDirectories(folder); !made) return std::unexpected(made.error());
    return folder;
}

Status showTextFile(const std::filesystem::path&) { return {}; }

}  // namespace tolvera::platform
