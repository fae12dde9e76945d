#include "platform/browser.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

namespace tolvera {
namespace {

bool toWide(const std::string& utf8, std::wstring& out) {
    if (utf8.empty()) return false;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return false;
    out.assign(static_cast<std::size_t>(n), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n) == n;
}

}  // namespace

Status openSystemBrowser(const std::string& url) {
    if (!isWebUrl(url) || url.size() > 0x7fffffff) return fail(kBrowserFailed);
    std::wstring wide;
    if (!toWide(url, wide)) return fail(kBrowserFailed);
    if (wide.find(L'\0') != std::wstring::npos) return fail(kBrowserFailed);

    // The shell's URL handlers may use COM; this thread gets an apartment of its own for the call.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE r = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    // Values above 32 mean success.
    if (reinterpret_cast<std::intptr_t>(r) <= 32) return fail(kBrowserFailed);
    return {};
}

}  // namespace tolvera
