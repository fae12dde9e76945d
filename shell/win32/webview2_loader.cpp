#include "webview2_loader.hpp"

#include <shlobj.h>

#include <string>

#include "base/crypto.hpp"
#include "platform/files.hpp"
#include "platform/win32.hpp"
#include "webview2_texts.hpp"

namespace tolvera::win32shell {

namespace {

constexpr const wchar_t* kLoaderName = L"WebView2Loader.dll";

std::string embeddedDigest() {
    auto bytes = embeddedWebView2Loader();
    return hexLower(sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// The digest of the file behind `file`, read through that handle.
Result<std::string> digestOf(HANDLE file) {
    Sha256 hash;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr)) {
            return fail(win::lastErrorText("read"));
        }
        if (got == 0) break;
        hash.update(std::string_view(buffer.data(), got));
    }
    return hexLower(hash.finish());
}

// Opens the file for reading while nobody may write, rename or delete it, so what was checked is
// what gets loaded.
win::UniqueHandle openPinned(const std::filesystem::path& file) {
    return win::UniqueHandle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

Result<WebView2Loader> exportsOf(HMODULE dll) {
    WebView2Loader l;
    l.createEnvironment = reinterpret_cast<decltype(l.createEnvironment)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
    l.availableVersion = reinterpret_cast<decltype(l.availableVersion)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
    l.compareVersions = reinterpret_cast<decltype(l.compareVersions)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CompareBrowserVersions")));
    if (!l.createEnvironment || !l.availableVersion || !l.compareVersions) {
        return fail(loaderUnavailableText("the loader lacks its entry points"));
    }
    return l;
}

Result<WebView2Loader> loadOnce() {
#ifdef TOLVERA_TEST_HOOKS
    wchar_t standIn[MAX_PATH * 4];
    DWORD n = GetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_LOADER", standIn, DWORD(std::size(standIn)));
    if (n > 0 && n < std::size(standIn)) return loadWebView2LoaderFile(standIn);
#endif
    auto folder = webView2LoaderFolder();
    if (!folder) return fail(folder.error().text);
    return loadWebView2LoaderAt(*folder / kLoaderName);
}

}  // namespace

// Loads by full path, searching the DLL's own folder (not the current one) for what it needs.
Result<WebView2Loader> loadWebView2LoaderFile(const std::filesystem::path& file) {
    HMODULE dll = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) return fail(loaderUnavailableText(win::lastErrorText("load")));
    return exportsOf(dll);
}

Result<std::filesystem::path> webView2LoaderFolder() {
    PWSTR local = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local);
    std::filesystem::path folder;
    if (SUCCEEDED(hr) && local) folder = local;
    if (local) CoTaskMemFree(local);
    if (folder.empty()) return fail(loaderUnavailableText("the local application data folder is unknown"));
    return folder / L"TolveraReforgedCompanion" / L"WebView2Loader" / win::toWide(embeddedDigest()).value_or(L"");
}

Result<WebView2Loader> loadWebView2LoaderAt(const std::filesystem::path& file) {
    const std::string want = embeddedDigest();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto pinned = openPinned(file)) {
            auto digest = digestOf(pinned.get());
            if (!digest) return fail(loaderUnavailableText(digest.error().text));
            // The handle stays open across the load: nobody can swap the file in between.
            if (*digest == want) return loadWebView2LoaderFile(file);
        }
        if (attempt > 0) break;
        // Missing or not ours: write the embedded copy and look again.
        if (auto made = platform::createDirectories(file.parent_path()); !made) {
            return fail(loaderUnavailableText(made.error().text));
        }
        auto suffix = randomBytes(8);
        if (!suffix) return fail(loaderUnavailableText(suffix.error().text));
        auto temp = file;
        temp += L"." + win::toWide(hexLower(*suffix)).value_or(L"") + L".tmp";
        auto bytes = embeddedWebView2Loader();
        auto wrote = platform::writeFileDurably(
            temp, file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!wrote) return fail(loaderUnavailableText(wrote.error().text));
    }
    return fail(loaderUnavailableText("the written loader does not match the program's"));
}

Result<WebView2Loader> webView2Loader() {
    static const Result<WebView2Loader> loaded = loadOnce();
    return loaded;
}

}  // namespace tolvera::win32shell
