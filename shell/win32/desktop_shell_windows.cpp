// The program's desktop shell on Windows: the Win32 shell with the WebView2 host, and the page's
// calls going to the companion's operations.

#include <cstdlib>
#include <memory>

#include "app/desktop_shell.hpp"
#include "app/page_binding.hpp"
#include "core/companion.hpp"
#include "service/service_client.hpp"
#include "web_host.hpp"
#include "win32_shell.hpp"

namespace tolvera {

std::unique_ptr<DesktopShell> newDesktopShell(int, char**) {
#ifdef TOLVERA_TEST_HOOKS
    // The end-to-end tests run the program against a dev service on a free loopback port.
    if (const char* origin = std::getenv("TOLVERA_TEST_SERVICE_ORIGIN"); origin && *origin) {
        setServiceOriginForTesting(origin);
    }
#endif
    win32shell::ShellParts parts;
    parts.newWebHost = []() -> Result<std::unique_ptr<win32shell::WebHost>> {
        if (auto usable = win32shell::checkWebViewRuntime(); !usable) return std::unexpected(usable.error());
        return win32shell::newWebView2Host();
    };
    parts.pageCall = [](const ApplicationOptions& options) -> win32shell::PageCall {
        return [companion = options.bound](std::string_view op) { return callPageOperation(*companion, op); };
    };
    return win32shell::newWin32Shell(std::move(parts));
}

}  // namespace tolvera
