#include "platform/files.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "platform/win32.hpp"

// Needs shell32, ole32 and uuid (SHGetKnownFolderPath, CoTaskMemFree, FOLDERID_Profile).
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

Result<FileMeta> metaOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return fail("file information: " + lastErrorText(GetLastError()));
    FileMeta m;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        m.kind = FileKind::Link;
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        m.kind = FileKind::Directory;
    } else if (GetFileType(h) == FILE_TYPE_DISK) {
        m.kind = FileKind::Regular;
    }
    m.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    m.id = FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    m.modified = fileTime(info.ftLastWriteTime);
    return m;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<std::filesystem::path> homeDirectory() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &raw);
    if (FAILED(hr) || !raw) {
        if (raw) CoTaskMemFree(raw);
        return fail("no profile folder");
    }
    std::filesystem::path p(raw);
    CoTaskMemFree(raw);
    if (!p.is_absolute()) return fail("profile folder is not absolute");
    return p;
}

Result<FileMeta> lookupEntry(const std::filesystem::path& p) {
    // Opening with no access right and the reparse-point flag reads the entry itself, never what a
    // link points to; backup semantics lets the same call open a folder.
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failLast("look up", p, GetLastError());
    auto m = metaOfHandle(h);
    CloseHandle(h);
    return m;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& p, Links links) {
    // Backup semantics lets a folder open too, so that it is refused as "not a regular file" by
    // the caller like everywhere else.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS;
    if (links == Links::Refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastErrorText(GetLastError()));
    ReadOnlyFile f;
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    return f;
}

Result<FileMeta> ReadOnlyFile::meta() const {
    if (handle_ == -1) return fail(lastErrorText(ERROR_INVALID_HANDLE));
    return metaOfHandle(reinterpret_cast<HANDLE>(handle_));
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

Result<bool> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return false;
    return failLast("rename", from, err);
}

Status removeEntry(const std::filesystem::path& p) {
    if (DeleteFileW(p.c_str())) return {};
    DWORD err = GetLastError();
    // A folder, or a folder link: RemoveDirectoryW removes the link itself, never its target.
    if (RemoveDirectoryW(p.c_str())) return {};
    return failLast("remove", p, err);
}

Result<std::vector<std::string>> listNames(const std::filesystem::path& dir) {
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW((dir / L"*").c_str(), &data);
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
                        std::string_view bytes) {
    DeleteFileW(temp.c_str());
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failLast("create", temp, GetLastError());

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
    if (result && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        result = failLast("rename", temp, GetLastError());
    if (!result) DeleteFileW(temp.c_str());
    return result;
}

}  // namespace tolvera::platform
