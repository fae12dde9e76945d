#include "file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace tolvera {
namespace {
std::unexpected<Error> platformError(int err) { return fail(std::system_category().message(err)); }
}  // namespace

Result<FileReader> FileReader::open(std::string_view path) {
    std::string p(path);
    // Non-blocking so that a FIFO under a map's name cannot hang the caller; regular files ignore it.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return platformError(errno);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileReader(fd);
}

FileReader::FileReader(FileReader&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileReader::~FileReader() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<FileInfo> FileReader::info() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return platformError(errno);
    FileInfo fi;
    fi.regular = S_ISREG(st.st_mode);
    fi.size = static_cast<std::uint64_t>(st.st_size);
    fi.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return fi;
}

Result<std::size_t> FileReader::read(void* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(handle_), buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return platformError(errno);
    }
}

}  // namespace tolvera
