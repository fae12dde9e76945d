#include "platform/memory_trim.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvera {

namespace {

// The Linux counterpart of trimming a working set.
void trimResidentFilePages() {
#ifdef MADV_PAGEOUT
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        if (path.empty() || path[0] != '/' || perms.size() < 2 || perms[1] == 'w') continue;
        auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        auto begin = std::strtoull(range.c_str(), nullptr, 16);
        auto end = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
    }
#endif
}

}  // namespace

void trimIdleMemory() {
    malloc_trim(0);
    trimResidentFilePages();
}

}  // namespace tolvera
