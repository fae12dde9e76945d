#include "platform/system_info.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

std::vector<std::string> accountNames() {
    std::vector<std::string> names;
    auto add = [&](const char* name) {
        if (name && *name && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    };
    add(std::getenv("USER"));
    add(std::getenv("LOGNAME"));
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) add(found->pw_name);
    return names;
}

void showFailure(const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace tolvera::platform
