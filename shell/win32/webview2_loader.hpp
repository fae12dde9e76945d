#pragma once

// Where the web view's loader comes from. The program is one file: the loader travels inside it
// and is put on disk, in a folder of the program's own, the first time it is needed. So an update
// of the program brings its loader with it.

#include <windows.h>

#include <WebView2.h>

#include <filesystem>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace tolvera::win32shell {

// The loader's exports, typed by the SDK's own declarations.
struct WebView2Loader {
    decltype(&CreateCoreWebView2EnvironmentWithOptions) createEnvironment = nullptr;
    decltype(&GetAvailableCoreWebView2BrowserVersionString) availableVersion = nullptr;
    decltype(&CompareBrowserVersions) compareVersions = nullptr;
};

// The loader compiled into the program.
std::span<const unsigned char> embeddedWebView2Loader();

// The DLL at `file` as it is, loaded by that full path, with its three exports (no digest check:
// the test hook's stand-in, and the tests).
Result<WebView2Loader> loadWebView2LoaderFile(const std::filesystem::path& file);

// %LOCALAPPDATA%\TolveraReforgedCompanion\WebView2Loader\<SHA-256 of the embedded loader, hex>.
Result<std::filesystem::path> webView2LoaderFolder();

// Puts the embedded loader at `file` unless a file with its digest is there already (written
// durably, through a temporary file, waiting a moment for a scanner that holds it), checks the
// digest of what is there while holding it open against writers, and loads it by that full path.
// Another copy of the program may put the same file there meanwhile (tests play it in
// `beforeWrite`, which runs once no loader of ours was found, before this copy writes its own).
// Errors are for the user (Korean).
Result<WebView2Loader> loadWebView2LoaderAt(const std::filesystem::path& file,
                                            const std::function<void()>& beforeWrite = {});

// Removes the folders beside `current` that are named by another digest (loaders of other versions
// of the program), as far as they can be removed now.
void removeOtherLoaderFolders(const std::filesystem::path& current);

// The program's loader: loadWebView2LoaderAt(webView2LoaderFolder() / "WebView2Loader.dll"), then
// removeOtherLoaderFolders; kept once it has loaded, tried again after a failure. A test build (TOLVERA_TEST_HOOKS) loads the DLL that the environment variable
// TOLVERA_TEST_WEBVIEW2_LOADER names instead, when it is set; a release build has no such hook.
Result<WebView2Loader> webView2Loader();
// Lets a test start from no loader kept, whatever earlier tests of the same process loaded (the
// loader itself stays loaded: the process never frees it).
void forgetWebView2LoaderForTesting();

}  // namespace tolvera::win32shell
