#include "detect/map_probe.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace tolvera {

// The game runs under Wine here, and Wine keeps its files open as Unix descriptors, so the
// descriptor table in /proc stands in for the handle table.
Result<std::vector<std::string>> openMapFiles(std::uint32_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(errno == EACCES ? kGameNotReadable : std::system_category().message(errno));
    std::vector<long> fds;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0') fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());

    MapPathList result;
    std::string link(PATH_MAX, '\0');
    for (long fd : fds) {
        std::string entry = dir + "/" + std::to_string(fd);
        ssize_t n = ::readlink(entry.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) continue;  // closed meanwhile
        std::string path(link.data(), static_cast<std::size_t>(n));
        // The kernel marks an unlinked file with this suffix; its name no longer leads to it.
        if (path.ends_with(" (deleted)")) continue;
        // Only a map's name leads on to the file itself: sockets, pipes and every other file are
        // dropped on their link text alone.
        if (!isMapFilePath(path)) continue;
        struct stat st {};
        if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        result.add(std::move(path));
    }
    return result.take();
}

}  // namespace tolvera
