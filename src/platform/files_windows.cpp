#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/files_windows.hpp"
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <system_error>

#include "platform/win32.hpp"

// Needs shell32, ole32 and uuid (the known folders through win::knownFolder: FOLDERID_Profile/Documents).
namespace tolvera::platform {
namespace {

// The system's text in UTF-8 (std::system_category() would give it in the ANSI code page).
std::string lastErrorText(DWORD err) { return win::errorText(err); }
std::string errorCodeText(const std::error_code& ec) {
    return ec.category() == std::system_category() ? win::errorText(static_cast<DWORD>(ec.value())) : ec.message();
}

// UTF-8 of a wide name; path::string() would use the ANSI code page and throw on names it
// cannot represent (a Korean user name, for one).
std::string utf8(std::wstring_view w) { return win::toUtf8(w); }

std::unexpected<Error> failLast(std::string_view what, const std::filesystem::path& p, DWORD err) {
    return fail(std::string(what) + " " + utf8(p.native()) + ": " + lastErrorText(err));
}

std::int64_t fileTime(const FILETIME& ft) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The reparse tag of the entry behind `h`; 0 when it carries none.
DWORD reparseTagOf(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!fileCalls().fileInformationEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return 0;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
}

Result<FileMeta> metaOfHandle(HANDLE h, Links opened) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileCalls().fileInformation(h, &info)) return fail("file information: " + lastErrorText(GetLastError()));
    FileMeta m;
    DWORD tag = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagOf(h) : 0;
    m.kind = entryKind(info.dwFileAttributes, tag, GetFileType(h) == FILE_TYPE_DISK, opened);
    m.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    m.id = FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    m.modified = fileTime(info.ftLastWriteTime);
    return m;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The errors of a file that another program holds for a moment: a scanner or indexer that opened
// it without sharing its deletion, or a file deleted while still open (access denied until the
// last handle closes).
bool heldByAnother(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (0 or the Windows error) again while the file is held, with growing pauses,
// until the patience runs out or its context ends; the last error.
template <class Attempt>
DWORD retryWhileHeld(const Patience& patience, Attempt attempt) {
    using Clock = std::chrono::steady_clock;
    DWORD err = attempt();
    if (err == 0 || !patience.ctx || patience.limit <= std::chrono::milliseconds::zero()) return err;
    const auto until = Clock::now() + patience.limit;
    std::chrono::milliseconds pause(10);
    while (heldByAnother(err)) {
        auto now = Clock::now();
        if (now >= until) break;
        if (patience.ctx->waitUntil(std::min(until, now + pause))) break;
        pause = std::min(pause * 2, std::chrono::milliseconds(250));
        err = attempt();
    }
    return err;
}

// MoveFileEx refuses to replace a read-only file.
void clearReadOnly(const std::wstring& target) {
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(target.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

DWORD moveReplacing(const std::wstring& from, const std::wstring& to) {
    clearReadOnly(to);
    return fileCalls().moveFile(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
}

}  // namespace

FileKind entryKind(std::uint32_t attributes, std::uint32_t reparseTag, bool diskFile, Links opened) {
    if (opened == Links::Refuse && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag))
        return FileKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
    return diskFile ? FileKind::Regular : FileKind::Other;
}

namespace {

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDrivePath(const std::wstring& raw) { return raw.size() >= 3 && raw[1] == L':' && separator(raw[2]); }

bool isSharePath(const std::wstring& raw) {
    return raw.size() >= 3 && separator(raw[0]) && separator(raw[1]) && !separator(raw[2]) && raw[2] != L'?' &&
           raw[2] != L'.';
}

}  // namespace

bool isFullPath(const std::filesystem::path& p) {
    const std::wstring& raw = p.native();
    return isDrivePath(raw) || isSharePath(raw) || raw.starts_with(L"\\\\?\\");
}

std::wstring longPathForm(const std::filesystem::path& p) {
    const std::wstring& raw = p.native();
    // 248 rather than MAX_PATH: a folder's name must leave room for an 8.3 file name in it.
    if (raw.size() < MAX_PATH - 12 || !(isDrivePath(raw) || isSharePath(raw))) return raw;
    DWORD n = GetFullPathNameW(raw.c_str(), 0, nullptr, nullptr);
    if (n == 0) return raw;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(raw.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return raw;
    full.resize(n);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

FileCalls& fileCalls() {
    static FileCalls calls;
    return calls;
}

Result<std::filesystem::path> homeDirectory() {
    auto profile = win::knownFolder(FOLDERID_Profile);
    if (!profile) return fail("no profile folder: " + profile.error().text);
    return profile;
}

std::string pathText(const std::filesystem::path& p) { return utf8(p.native()); }

Result<std::filesystem::path> documentsFolder() {
    // No verification: a folder moved to a drive that is away for now is still where the game writes.
    auto documents = win::knownFolder(FOLDERID_Documents, KF_FLAG_DONT_VERIFY);
    if (!documents) return fail("no documents folder: " + documents.error().text);
    return documents;
}

Result<FileMeta> lookupEntry(const std::filesystem::path& p) {
    // Opening with no access right and the reparse-point flag reads the entry itself, never what a
    // link points to; backup semantics lets the same call open a folder.
    HANDLE h = fileCalls().createFile(longPathForm(p).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failLast("look up", p, GetLastError());
    auto m = metaOfHandle(h, Links::Refuse);
    CloseHandle(h);
    return m;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& p, Links links) {
    // Backup semantics lets a folder open too, so that it is refused as "not a regular file" by
    // the caller like everywhere else.
    const std::wstring path = longPathForm(p);
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS;
    if (links == Links::Refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    win::UniqueHandle h(fileCalls().createFile(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h) return fail(lastErrorText(GetLastError()));
    if (links == Links::Refuse) {
        // A file with a reparse point that is no link (a cloud placeholder, say) gets its bytes
        // from the point's driver only when opened through it: opened again so, it must still be
        // the entry that was checked.
        auto entry = metaOfHandle(h.get(), Links::Refuse);
        if (!entry) return std::unexpected(entry.error());
        if (entry->kind != FileKind::Link && reparseTagOf(h.get()) != 0) {
            win::UniqueHandle served(fileCalls().createFile(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                                 flags & ~DWORD(FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
            if (!served) return fail(lastErrorText(GetLastError()));
            auto again = metaOfHandle(served.get(), Links::Follow);
            if (!again || again->id != entry->id) return fail(lastErrorText(ERROR_FILE_INVALID));
            h = std::move(served);
        }
    }
    ReadOnlyFile f;
    f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
    f.links_ = links;
    return f;
}

Result<FileMeta> ReadOnlyFile::meta() const {
    if (handle_ == -1) return fail(lastErrorText(ERROR_INVALID_HANDLE));
    return metaOfHandle(reinterpret_cast<HANDLE>(handle_), links_);
}

Result<std::size_t> ReadOnlyFile::read(char* buffer, std::size_t n) {
    if (handle_ == -1) return fail(lastErrorText(ERROR_INVALID_HANDLE));
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) return fail(lastErrorText(GetLastError()));
    return static_cast<std::size_t>(got);
}

void ReadOnlyFile::close() {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

Result<bool> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                             const Patience& patience) {
    const std::wstring source = longPathForm(from), target = longPathForm(to);
    DWORD err = retryWhileHeld(patience, [&] { return moveReplacing(source, target); });
    if (err == 0) return true;
    if (err == ERROR_FILE_NOT_FOUND) return false;
    return failLast("rename", from, err);
}

Status removeEntry(const std::filesystem::path& p, const Patience& patience) {
    const std::wstring path = longPathForm(p);
    DWORD err = retryWhileHeld(patience, [&]() -> DWORD {
        if (fileCalls().deleteFile(path.c_str())) return 0;
        DWORD fileErr = GetLastError();
        // A folder, or a folder link: RemoveDirectoryW removes the link itself, never its target.
        if (fileCalls().removeDirectory(path.c_str())) return 0;
        return fileErr;
    });
    if (err == 0) return {};
    return failLast("remove", p, err);
}

Result<std::vector<std::string>> listNames(const std::filesystem::path& dir) {
    WIN32_FIND_DATAW data{};
    HANDLE h = fileCalls().findFirstFile(longPathForm(dir / L"*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
        return failLast("list", dir, err);
    }
    std::vector<std::string> names;
    do {
        std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        names.push_back(utf8(name));
    } while (FindNextFileW(h, &data));
    DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return failLast("list", dir, err);
    return names;
}

Status createDirectories(const std::filesystem::path& dir) {
    // Folders under the profile inherit its access list, which already keeps other users out.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("mkdir " + utf8(dir.native()) + ": " + errorCodeText(ec));
    if (!std::filesystem::is_directory(dir, ec)) return fail(utf8(dir.native()) + " is not a folder");
    return {};
}

Status writeFileDurably(const std::filesystem::path& temp, const std::filesystem::path& target,
                        std::string_view bytes, const Patience& patience) {
    const std::wstring tempPath = longPathForm(temp), targetPath = longPathForm(target);
    HANDLE h = INVALID_HANDLE_VALUE;
    // A temporary file left by an earlier try may still be open in a scanner: it cannot be
    // deleted, or stays pending deletion, until the scanner lets go.
    DWORD err = retryWhileHeld(patience, [&]() -> DWORD {
        DWORD removeErr = fileCalls().deleteFile(tempPath.c_str()) ? 0 : GetLastError();
        h = fileCalls().createFile(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) return 0;
        DWORD createErr = GetLastError();
        return createErr == ERROR_FILE_EXISTS && heldByAnother(removeErr) ? removeErr : createErr;
    });
    if (err) return failLast("create", temp, err);

    Status result;
    std::string_view rest = bytes;
    while (result && !rest.empty()) {
        DWORD chunk = rest.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest.size());
        DWORD put = 0;
        if (!WriteFile(h, rest.data(), chunk, &put, nullptr)) {
            result = failLast("write", temp, GetLastError());
        } else {
            rest.remove_prefix(put);
        }
    }
    if (result && !FlushFileBuffers(h)) result = failLast("flush", temp, GetLastError());
    if (!CloseHandle(h) && result) result = failLast("close", temp, GetLastError());
    if (result) {
        // The fresh file is what scanners open first; the old copy may be open in the map's game.
        if (DWORD moveErr = retryWhileHeld(patience, [&] { return moveReplacing(tempPath, targetPath); }))
            result = failLast("rename", temp, moveErr);
    }
    if (!result) fileCalls().deleteFile(tempPath.c_str());
    return result;
}

}  // namespace tolvera::platform
