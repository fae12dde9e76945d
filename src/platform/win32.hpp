#pragma once

// Small Win32 helpers shared by the Windows units. Windows build only.

#include <windows.h>
#include <shtypes.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tolvera::win {

// Owns one kernel handle and closes it on every way out.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (h_) CloseHandle(h_);
        h_ = (h == INVALID_HANDLE_VALUE) ? nullptr : h;
    }

private:
    HANDLE h_ = nullptr;
};

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);
// UTF-8 to UTF-16; invalid UTF-8 or an embedded NUL fails.
Result<std::wstring> toWide(std::string_view text);

// The command line that starts `program` with `args`, quoted so that the usual argument parser
// of a Windows program reads back exactly `args`.
std::wstring windowsCommandLine(std::wstring_view program, const std::vector<std::wstring>& args);

// The system's text for the Windows error `code` in UTF-8, in the user's language and without
// the trailing line break; taken from `module`'s message table when given (WinHTTP's codes live in
// winhttp.dll), and "Windows error N" when there is no text. `language` 0 is the user's language.
std::string errorText(DWORD code, HMODULE module = nullptr, DWORD language = 0);

// "what failed: text (error N)" with the calling thread's last error.
std::string lastErrorText(std::string_view what);

// The system's text for a COM result in the user's language, then its code in hex:
// "text (0x80070005)". COM calls report through their result, never through the last error.
std::string hresultText(HRESULT result);

// The folder the system knows as `id` (FOLDERID_*), asked with `flags` (KF_FLAG_*); fails with the
// result's text, or when the answer is not an absolute path.
Result<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id, DWORD flags = 0);

}  // namespace tolvera::win
