#include "webview2_loader.hpp"

#include <shlobj.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "platform/files.hpp"
#include "platform/win32.hpp"
#include "webview2_texts.hpp"

namespace tolvera::win32shell {

namespace {

constexpr const wchar_t* kLoaderName = L"WebView2Loader.dll";

// A freshly written DLL is exactly what a virus scanner opens first: each step of putting it in
// place waits for one as long as an answer copy of the bridges does, all of them together at most
// a few seconds.
constexpr std::chrono::milliseconds kStepPatience(1000);
constexpr std::chrono::milliseconds kWritePatience(4000);

bool isDigestName(const std::wstring& name) {
    return name.size() == 64 && name.find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
}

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
    auto loaded = loadWebView2LoaderAt(*folder / kLoaderName);
    // Loaders of earlier versions of the program are of no more use once this one is in place.
    if (loaded) removeOtherLoaderFolders(*folder);
    return loaded;
}

}  // namespace

// Loads by full path; what it needs comes from its own folder and the system's, never from the
// current folder or PATH.
Result<WebView2Loader> loadWebView2LoaderFile(const std::filesystem::path& file) {
    HMODULE dll = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return fail(loaderUnavailableText(win::lastErrorText("load")));
    return exportsOf(dll);
}

Result<std::filesystem::path> webView2LoaderFolder() {
    auto local = win::knownFolder(FOLDERID_LocalAppData);
    if (!local) return fail(loaderUnavailableText("the local application data folder is unknown"));
    return *local / L"TolveraReforgedCompanion" / L"WebView2Loader" / win::toWide(embeddedDigest()).value_or(L"");
}

Result<WebView2Loader> loadWebView2LoaderAt(const std::filesystem::path& file, const std::function<void()>& beforeWrite) {
    const std::string want = embeddedDigest();
    // Ours when it has our digest, checked while held open against writers: the handle stays open
    // across the load, so nobody can swap the file in between.
    auto loadIfOurs = [&]() -> std::optional<Result<WebView2Loader>> {
        auto pinned = openPinned(file);
        if (!pinned) return std::nullopt;
        auto digest = digestOf(pinned.get());
        if (!digest) return fail(loaderUnavailableText(digest.error().text));
        if (*digest != want) return std::nullopt;
        return loadWebView2LoaderFile(file);
    };
    if (auto loaded = loadIfOurs()) return *loaded;
    if (beforeWrite) beforeWrite();

    // Missing or not ours: write the embedded copy.
    if (auto made = platform::createDirectories(file.parent_path()); !made) {
        return fail(loaderUnavailableText(made.error().text));
    }
    auto suffix = randomBytes(8);
    if (!suffix) return fail(loaderUnavailableText(suffix.error().text));
    auto temp = file;
    temp += L"." + win::toWide(hexLower(*suffix)).value_or(L"") + L".tmp";
    auto bytes = embeddedWebView2Loader();
    auto wrote = platform::writeFileDurably(temp, file,
                                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                            {Context::withTimeout(Context::background(), kWritePatience), kStepPatience});
    // A rename that failed may have lost to another copy of the program, which put the same file
    // there and holds it (open or loaded): what is there counts if it is ours.
    if (auto loaded = loadIfOurs()) return *loaded;
    if (!wrote) return fail(loaderUnavailableText(wrote.error().text));
    return fail(loaderUnavailableText("the written loader does not match the program's"));
}

void removeOtherLoaderFolders(const std::filesystem::path& current) {
    auto root = current.parent_path();
    auto names = platform::listNames(root);
    if (!names) return;
    for (const auto& name : *names) {
        auto wideName = win::toWide(name).value_or(L"");
        if (!isDigestName(wideName) || wideName == current.filename().wstring()) continue;
        auto folder = root / wideName;
        // Only a real folder is emptied (never what a link points to); a loader that an older copy
        // still runs stays until a later start.
        auto entry = platform::lookupEntry(folder);
        if (!entry || entry->kind != platform::FileKind::Directory) continue;
        if (auto inside = platform::listNames(folder)) {
            for (const auto& each : *inside) (void)platform::removeEntry(folder / win::toWide(each).value_or(L""));
        }
        (void)platform::removeEntry(folder);
    }
}

namespace {
// Only a loader that loaded is kept: after a failure (a scanner, a full disk) the page's recovery
// may try again.
std::mutex loadedMu;
std::optional<WebView2Loader> loaded;
}  // namespace

Result<WebView2Loader> webView2Loader() {
    std::lock_guard lock(loadedMu);
    if (loaded) return *loaded;
    auto l = loadOnce();
    if (l) loaded = *l;
    return l;
}

void forgetWebView2LoaderForTesting() {
    std::lock_guard lock(loadedMu);
    loaded.reset();
}

}  // namespace tolvera::win32shell
