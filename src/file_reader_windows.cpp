#include "file_reader.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <system_error>
#include <utility>

namespace tolvera {
namespace {

std::unexpected<Error> platformError(DWORD err) {
    return fail(std::system_category().message(static_cast<int>(err)));
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<FileReader> FileReader::open(std::string_view path) {
    std::wstring wide = widen(path);
    if (wide.empty()) return platformError(ERROR_INVALID_NAME);
    // Shared for reading and writing: the game keeps its map open while we hash it. Folders open
    // too (backup semantics), so that they are refused as "not a regular file" like elsewhere.
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return platformError(::GetLastError());
    return FileReader(reinterpret_cast<std::intptr_t>(h));
}

FileReader::FileReader(FileReader&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) ::CloseHandle(asHandle(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileReader::~FileReader() {
    if (handle_ != -1) ::CloseHandle(asHandle(handle_));
}

Result<FileInfo> FileReader::info() const {
    BY_HANDLE_FILE_INFORMATION bhi{};
    if (!::GetFileInformationByHandle(asHandle(handle_), &bhi)) return platformError(::GetLastError());
    FileInfo fi;
    fi.regular = ::GetFileType(asHandle(handle_)) == FILE_TYPE_DISK &&
                 !(bhi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    fi.size = (static_cast<std::uint64_t>(bhi.nFileSizeHigh) << 32) | bhi.nFileSizeLow;
    fi.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(bhi.ftLastWriteTime.dwHighDateTime) << 32) |
                                            bhi.ftLastWriteTime.dwLowDateTime);
    return fi;
}

Result<std::size_t> FileReader::read(void* buf, std::size_t n) {
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!::ReadFile(asHandle(handle_), buf, want, &got, nullptr)) return platformError(::GetLastError());
    return static_cast<std::size_t>(got);
}

}  // namespace tolvera
