#include "platform/system_libraries_windows.hpp"

#include <windows.h>
#include <delayimp.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/win32.hpp"

namespace tolvera::platform {
namespace {

constexpr const wchar_t* kBoxTitle = L"톨베라 리포지드";

std::atomic<SystemLibraryLoader> loaderForTesting{nullptr};

HMODULE loadFromSystemFolder(const char* name) {
    if (auto seam = loaderForTesting.load()) return static_cast<HMODULE>(seam(name));
    // By name from System32 alone, whatever the process's search path says (also before main has
    // set it, should a static initialiser ever call into a delayed library).
    return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Tells `text` and ends the process. The box's own library is loaded here directly, not through
// the delayed import: it may be the very library that failed.
[[noreturn]] void tellAndEnd(const std::string& text) {
    std::fprintf(stderr, "tolvera-reforged-companion: %s\n", text.c_str());
    std::fflush(stderr);
    if (HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
        if (auto box = reinterpret_cast<MessageBoxFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")))) {
            box(nullptr, win::toWide(text).value_or(L"").c_str(), kBoxTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        }
    }
    ExitProcess(1);
}

std::string functionName(const DelayLoadInfo& info) {
    if (info.dlp.fImportByName) return info.dlp.szProcName ? info.dlp.szProcName : "?";
    return "#" + std::to_string(info.dlp.dwOrdinal);
}

FARPROC WINAPI onDelayLoadNotice(unsigned notice, PDelayLoadInfo info) {
    if (notice != dliNotePreLoadLibrary) return nullptr;
    HMODULE module = loadFromSystemFolder(info->szDll);
    if (!module) tellAndEnd(systemLibraryFailedText(info->szDll, win::errorText(GetLastError())));
    return reinterpret_cast<FARPROC>(module);
}

FARPROC WINAPI onDelayLoadFailure(unsigned notice, PDelayLoadInfo info) {
    if (notice == dliFailLoadLib) tellAndEnd(systemLibraryFailedText(info->szDll, win::errorText(info->dwLastError)));
    if (notice == dliFailGetProc) tellAndEnd(systemFunctionMissingText(info->szDll, functionName(*info)));
    return nullptr;
}

}  // namespace

std::string systemLibraryFailedText(const std::string& library, const std::string& reason) {
    return "Windows 시스템 라이브러리 " + library + "을(를) 불러올 수 없어 톨베라 리포지드를 종료합니다: " + reason;
}

std::string systemFunctionMissingText(const std::string& library, const std::string& function) {
    return "Windows 시스템 라이브러리 " + library + "에 " + function +
           " 기능이 없어 톨베라 리포지드를 종료합니다. Windows를 업데이트해 주세요.";
}

std::vector<std::string> loadedModuleNames() {
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    for (;;) {
        DWORD size = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModules(GetCurrentProcess(), modules.data(), size, &needed)) return {};
        if (needed <= size) break;
        modules.resize(needed / sizeof(HMODULE));
    }
    modules.resize(needed / sizeof(HMODULE));
    std::vector<std::string> names;
    for (HMODULE m : modules) {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) continue;
        std::wstring_view whole(path, n);
        auto name = win::toUtf8(whole.substr(whole.find_last_of(L"\\/") + 1));
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        names.push_back(std::move(name));
    }
    return names;
}

void reportLoadedModulesForTesting() {
    // Wide throughout: a test folder's path need not fit the system's ANSI code page.
    const wchar_t* file = _wgetenv(L"TOLVERA_TEST_LOADED_MODULES");
    if (!file || !*file) return;
    const std::wstring partial = std::wstring(file) + L".partial";
    std::FILE* out = _wfopen(partial.c_str(), L"wb");
    if (!out) return;
    for (const auto& name : loadedModuleNames()) std::fprintf(out, "%s\n", name.c_str());
    if (std::fclose(out) == 0) MoveFileExW(partial.c_str(), file, MOVEFILE_REPLACE_EXISTING);
}

void setSystemLibraryLoaderForTesting(SystemLibraryLoader loader) { loaderForTesting = loader; }

}  // namespace tolvera::platform

// The delay-load helper's hooks. Defined here, the helper's own empty ones are never linked (the
// build names these with -u, so this unit is always part of a program).
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = tolvera::platform::onDelayLoadNotice;
PfnDliHook __pfnDliFailureHook2 = tolvera::platform::onDelayLoadFailure;
}
