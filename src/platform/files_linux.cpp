#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tolvera::platform {
namespace {

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

std::unexpected<Error> failErrno(std::string_view what, const std::filesystem::path& p, int err) {
    return fail(std::string(what) + " " + pathText(p) + ": " + errnoText(err));
}

FileMeta metaOf(const struct stat& st) {
    FileMeta m;
    if (S_ISREG(st.st_mode)) {
        m.kind = FileKind::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        m.kind = FileKind::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        m.kind = FileKind::Link;
    }
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    m.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return m;
}

}  // namespace

bool isFullPath(const std::filesystem::path& p) { return p.is_absolute(); }

Result<std::filesystem::path> homeDirectory() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("no home folder");
    std::filesystem::path p(home);
    if (!p.is_absolute()) return fail("home folder is not absolute");
    return p;
}

// Paths here are the bytes the system holds, which a UTF-8 desktop writes in UTF-8.
std::string pathText(const std::filesystem::path& p) { return p.string(); }

Result<std::filesystem::path> documentsFolder() {
    auto home = homeDirectory();
    if (!home) return std::unexpected(home.error());
    std::filesystem::path config;
    if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir && std::filesystem::path(dir).is_absolute()) {
        config = dir;
    } else {
        config = *home / ".config";
    }
    // Read through the no-blocking open, and no more than such a file ever holds.
    auto file = ReadOnlyFile::open(config / "user-dirs.dirs", Links::Follow);
    if (!file) return std::unexpected(file.error());
    std::string bytes(64 * 1024, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = file->read(bytes.data() + got, bytes.size() - got);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    bytes.resize(got);
    return documentsFromUserDirs(bytes, *home);
}

Result<FileMeta> lookupEntry(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return failErrno("lstat", p, errno);
    return metaOf(st);
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& p, Links links) {
    // O_NONBLOCK: a FIFO or device put in place of the file must not stall the caller; regular
    // files ignore it.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    int fd = ::open(p.c_str(), flags);
    if (fd < 0) return fail(errnoText(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ReadOnlyFile f;
    f.handle_ = fd;
    f.links_ = links;
    return f;
}

Result<FileMeta> ReadOnlyFile::meta() const {
    struct stat st {};
    if (handle_ < 0) return fail(errnoText(EBADF));
    if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(errnoText(errno));
    return metaOf(st);
}

Result<std::size_t> ReadOnlyFile::read(char* buffer, std::size_t n) {
    if (handle_ < 0) return fail(errnoText(EBADF));
    for (;;) {
        ssize_t got = ::read(static_cast<int>(handle_), buffer, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(errnoText(errno));
    }
}

void ReadOnlyFile::close() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

// Nothing on Linux holds a file against a rename: patience is never needed here.
Result<bool> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to, const Patience&) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    int err = errno;
    if (err == ENOENT) {
        // ENOENT also comes from a missing folder; only a missing source means "nothing to do".
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT && ::lstat(from.parent_path().c_str(), &st) == 0)
            return false;
    }
    return failErrno("rename", from, err);
}

Status removeEntry(const std::filesystem::path& p, const Patience&) {
    if (::unlink(p.c_str()) == 0) return {};
    int err = errno;
    if (err == EISDIR || err == EPERM) {
        if (::rmdir(p.c_str()) == 0) return {};
        err = errno;
    }
    return failErrno("remove", p, err);
}

Result<std::vector<std::string>> listNames(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return failErrno("opendir", dir, errno);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return failErrno("readdir", dir, err);
    return names;
}

Status createDirectories(const std::filesystem::path& dir) {
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        int err = errno;
        if (err != EEXIST) return failErrno("mkdir", current, err);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failErrno("stat", dir, errno);
    if (!S_ISDIR(st.st_mode)) return fail(pathText(dir) + " is not a folder");
    return {};
}

Status writeFileDurably(const std::filesystem::path& temp, const std::filesystem::path& target,
                        std::string_view bytes, const Patience&) {
    // The temporary name is predictable, so whatever sits there is removed first and the file is
    // created new: an existing link or hard link there must not lead the write elsewhere.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT && errno != EISDIR) return failErrno("remove", temp, errno);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failErrno("create", temp, errno);

    Status result;
    std::string_view rest = bytes;
    while (result && !rest.empty()) {
        ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            result = failErrno("write", temp, errno);
        } else {
            rest.remove_prefix(static_cast<std::size_t>(put));
        }
    }
    if (result && ::fsync(fd) != 0) result = failErrno("fsync", temp, errno);
    if (::close(fd) != 0 && result) result = failErrno("close", temp, errno);
    if (result && ::rename(temp.c_str(), target.c_str()) != 0) result = failErrno("rename", temp, errno);
    if (!result) ::unlink(temp.c_str());
    return result;
}

}  // namespace tolvera::platform
