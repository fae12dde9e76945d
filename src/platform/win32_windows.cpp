#include "platform/win32.hpp"

#include "platform/files.hpp"

#include <shlobj.h>

#include <climits>
#include <cstdio>

namespace tolvera::win {

std::string toUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    if (text.size() > INT_MAX) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

Result<std::wstring> toWide(std::string_view text) {
    if (text.empty()) return std::wstring{};
    if (text.size() > INT_MAX || text.find('\0') != std::string_view::npos) return fail("invalid text");
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return fail("invalid text");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

namespace {

void appendQuoted(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote: double them there.
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');  // before the closing quote
    line += L'"';
}

}  // namespace

std::wstring windowsCommandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
    // The program name is read up to the next quote with no escapes; a path holds no quote.
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const auto& a : args) {
        line += L' ';
        appendQuoted(line, a);
    }
    return line;
}

std::string errorText(DWORD code, HMODULE module, DWORD language) {
    // The wide form: the narrow one would be in the ANSI code page, not UTF-8.
    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                  (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    DWORD n = FormatMessageW(flags, module, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring_view text(buffer ? buffer : L"", buffer ? n : 0);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
    std::string out = toUtf8(text);
    if (buffer) LocalFree(buffer);
    return out.empty() ? "Windows error " + std::to_string(code) : out;
}

std::string lastErrorText(std::string_view what) {
    DWORD code = GetLastError();
    return std::string(what) + " failed: " + errorText(code) + " (error " + std::to_string(code) + ")";
}

std::string hresultText(HRESULT result) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(result));
    // A Windows error wrapped as a result has its text under the error's own number.
    DWORD code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? DWORD(HRESULT_CODE(result)) : DWORD(result);
    std::string text = errorText(code);
    // A code the system has no text for is told by its hex code alone.
    if (text.starts_with("Windows error ")) return hex;
    return text + " (" + hex + ")";
}

Result<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id, DWORD flags) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, flags, nullptr, &raw);
    std::filesystem::path folder;
    if (SUCCEEDED(hr) && raw) folder = raw;
    // Freed on failure too: the call may have allocated.
    CoTaskMemFree(raw);
    if (FAILED(hr)) return fail(hresultText(hr));
    if (!platform::isFullPath(folder)) return fail("not an absolute path");
    return folder;
}

}  // namespace tolvera::win
