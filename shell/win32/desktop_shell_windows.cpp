// The program's desktop shell on Windows: the Win32 shell with the WebView2 host, and the page's
// calls going to the companion's operations.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "app/desktop_shell.hpp"
#include "app/diagnose.hpp"
#include "app/page_binding.hpp"
#include "bridge/file_bridge.hpp"
#include "core/companion.hpp"
#include "service/service_client.hpp"
#include "base/crypto.hpp"
#include "platform/files.hpp"
#include "platform/win32.hpp"
#include "desktop_shell_windows.hpp"
#include "web_host.hpp"
#include "webview_diagnosis.hpp"
#include "webview2_loader.hpp"
#include "win32_shell.hpp"

namespace tolvera {
namespace {

// Whether the loader the program would load is in place: its folder is named by the digest it must have.
std::string loaderFileState(const std::filesystem::path& folder) {
    auto file = platform::ReadOnlyFile::open(folder / L"WebView2Loader.dll", platform::Links::Refuse);
    if (!file) return "no loader: " + file.error().text;
    Sha256 hash;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        auto got = file->read(buffer.data(), buffer.size());
        if (!got) return "loader unreadable: " + got.error().text;
        if (*got == 0) break;
        hash.update(std::string_view(buffer.data(), *got));
    }
    return hexLower(hash.finish()) == platform::pathText(folder.filename()) ? "loader in place, digest matches"
                                                                            : "loader digest differs";
}

#ifdef TOLVERA_TEST_HOOKS
// The crash tests: TOLVERA_TEST_CRASH=bridge takes an access violation on the file bridge's thread
// when a request arrives, =ui one on the UI thread (through a window of its own) at that moment.
// Read once and cleared, so that the watcher and the companion it starts again run normally.
constexpr UINT kPlantedFault = WM_APP + 0x42;
HWND faultWindow = nullptr;

// Through a pointer the compiler cannot know is null: a write it can see through it drops.
[[gnu::noinline]] void takeAccessViolation() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

void plantCrashForTesting() {
    const char* where = std::getenv("TOLVERA_TEST_CRASH");
    std::string planted = where ? where : "";
    SetEnvironmentVariableW(L"TOLVERA_TEST_CRASH", nullptr);
    if (planted == "bridge") {
        setFileBridgeRequestHookForTesting([](std::string_view) { takeAccessViolation(); });
    } else if (planted == "ui") {
        WNDCLASSW faultClass{};
        faultClass.lpszClassName = L"TolveraPlantedFault";
        faultClass.hInstance = GetModuleHandleW(nullptr);
        faultClass.lpfnWndProc = [](HWND window, UINT message, WPARAM w, LPARAM l) -> LRESULT {
            if (message == kPlantedFault) takeAccessViolation();
            return DefWindowProcW(window, message, w, l);
        };
        RegisterClassW(&faultClass);
        faultWindow = CreateWindowExW(0, faultClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      faultClass.hInstance, nullptr);
        setFileBridgeRequestHookForTesting([](std::string_view) { PostMessageW(faultWindow, kPlantedFault, 0, 0); });
    }
}
#endif

}  // namespace

// Read before the loader is loaded, which puts it in place when it is missing.
std::vector<ReportLine> shellDiagnoseFacts() {
    std::vector<ReportLine> facts;
    auto folder = win32shell::webView2LoaderFolder();
    if (!folder) {
        facts.push_back({"WebView2 loader folder", folder.error().text});
    } else {
        std::error_code ec;
        bool present = std::filesystem::is_directory(*folder, ec);
        facts.push_back({"WebView2 loader folder", platform::pathText(*folder) + ": " +
                                                       (present ? loaderFileState(*folder) : std::string("missing"))});
        int others = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder->parent_path(), ec)) {
            if (entry.path().filename() != folder->filename()) ++others;
        }
        facts.push_back({"other loader folders", std::to_string(others)});
    }
    auto loader = win32shell::webView2Loader();
    if (!loader) {
        facts.push_back({"WebView2 runtime", "no loader: " + loader.error().text});
    } else {
        LPWSTR version = nullptr;
        HRESULT hr = loader->availableVersion(nullptr, &version);
        facts.push_back({"WebView2 runtime", SUCCEEDED(hr) && version ? win::toUtf8(version)
                                                                      : "not found: " + win::hresultText(hr)});
        if (version) CoTaskMemFree(version);
    }
    std::ranges::move(win32shell::webViewDiagnoseFacts(), std::back_inserter(facts));
    return facts;
}

// The single-instance lock comes first in createApplication(), before the window or the web view.
std::optional<int> handOverToRunningCopy(const std::string&, int, char**) { return std::nullopt; }

std::unique_ptr<DesktopShell> newDesktopShell(int, char**) {
#ifdef TOLVERA_TEST_HOOKS
    // The end-to-end tests run the program against a dev service on a free loopback port.
    if (const char* origin = std::getenv("TOLVERA_TEST_SERVICE_ORIGIN"); origin && *origin) {
        setServiceOriginForTesting(origin);
    }
    // Here, on the thread that becomes the UI thread.
    plantCrashForTesting();
#endif
    return win32shell::newWin32Shell(win32shell::programShellParts());
}

win32shell::ShellParts win32shell::programShellParts() {
    ShellParts parts;
    parts.newWebHost = []() -> Result<std::unique_ptr<WebHost>> {
        if (auto usable = checkWebViewRuntime(); !usable) return std::unexpected(usable.error());
        return newWebView2Host();
    };
    parts.pageCall = [](const ApplicationOptions& options) -> PageCall {
        return [companion = options.bound](std::string_view op) { return callPageOperation(*companion, op); };
    };
    return parts;
}

}  // namespace tolvera
