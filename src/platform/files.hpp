#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// The file-system seams that differ between Linux and Windows: the home folder, file identity,
// metadata without following links, and the durable replace of a file that another program reads.
// Units: platform_linux.cpp, platform_windows.cpp.
namespace tolvera::platform {

// Whether p names one place whatever the current folder and drive are: on Windows a drive's full
// path or a network share's (\\server\share\..., which the standard library does not count as
// absolute, although Documents redirected to a share is such a path).
bool isFullPath(const std::filesystem::path& p);

// The user's home folder as the platform reports it ($HOME here, the profile folder on Windows).
// Fails when it cannot be determined or is not absolute.
Result<std::filesystem::path> homeDirectory();

// The desktop's own documents folder, where the game's files go: on Windows the Documents known
// folder, which OneDrive or the user may have moved out of the profile; on Linux the documents
// folder of xdg-user-dirs, which Wine links the prefix's Documents to. Fails when there is none.
Result<std::filesystem::path> documentsFolder();

// The documents folder that a user-dirs.dirs file (its bytes) names for `home`: the last
// XDG_DOCUMENTS_DIR line of the form "$HOME/..." or "/..." with backslash escapes, as
// xdg-user-dirs writes it. Nothing is expanded but the leading $HOME. Fails when no line names one.
Result<std::filesystem::path> documentsFromUserDirs(std::string_view userDirs, const std::filesystem::path& home);

// A path as UTF-8 text, for every message that shows one: path::string() on Windows would take
// the ANSI code page (and throw on a name it cannot hold, a Korean user name for one).
std::string pathText(const std::filesystem::path& p);

// Same volume and same file index: the same file, whatever names lead to it.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

enum class FileKind { Regular, Directory, Link, Other };

struct FileMeta {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    FileId id;
    std::int64_t modified = 0;  // modification time in the platform's finest unit
};

// Metadata of the entry itself; a symbolic link (or reparse point) is reported, never followed.
Result<FileMeta> lookupEntry(const std::filesystem::path& p);

// A path from UTF-8 text, whatever the platform's narrow encoding is. Where paths are wide
// (Windows), text that is not UTF-8 fails instead of throwing.
inline Result<std::filesystem::path> pathFromUtf8(std::string_view utf8) {
    try {
        return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Whether opening may go through a symbolic link (or reparse point) at the path's last name.
enum class Links { Refuse, Follow };

// A file opened for sequential reading only, never blocking on a FIFO or device; others may keep
// writing it meanwhile (the game holds its map open). Errors carry the platform's own text alone,
// since the map check shows it to the player as it is.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile() { close(); }
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)), links_(other.links_) {}
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
            links_ = other.links_;
        }
        return *this;
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    static Result<ReadOnlyFile> open(const std::filesystem::path& p, Links links);
    // Metadata of the open handle.
    Result<FileMeta> meta() const;
    // Reads up to `n` bytes; 0 at the end of the file.
    Result<std::size_t> read(char* buffer, std::size_t n);
    void close();

private:
    std::intptr_t handle_ = -1;
    Links links_ = Links::Refuse;  // how the handle was opened
};

// How long a rename or a write keeps trying while another program holds the file for a moment
// without sharing it (virus scanners, the search indexer and sync clients open every new file).
// Without a context nothing is retried; the context's end stops the retries at once.
struct Patience {
    ContextPtr ctx;
    std::chrono::milliseconds limit{0};
};

// Renames `from` to `to` in the same folder, replacing an existing `to` (read-only or not).
// Returns false, without an error, when `from` does not exist.
Result<bool> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                             const Patience& patience = {});

// Removes an entry of any kind that can be removed without touching what it points to: a file, a
// link (not its target) or an empty folder.
Status removeEntry(const std::filesystem::path& p, const Patience& patience = {});

// Names of the entries of a folder, "." and ".." left out.
Result<std::vector<std::string>> listNames(const std::filesystem::path& dir);

// Creates the folder and every missing parent; new folders get the owner-only permission bits.
Status createDirectories(const std::filesystem::path& dir);

// Writes `bytes` to `temp` (created afresh, owner read/write only, never through a link), flushes
// it to stable storage, closes it and renames it onto `target`. On every failure `temp` is removed
// and `target` is left as it was; a reader of `target` sees the old file, no file, or the whole
// new one.
Status writeFileDurably(const std::filesystem::path& temp, const std::filesystem::path& target,
                        std::string_view bytes, const Patience& patience = {});

}  // namespace tolvera::platform
