#pragma once

// The seam between the Win32 shell and the web view. The shell owns the window, the tray and the
// event loop; a web host puts the page into the window and carries messages both ways. The
// WebView2 host is the program's; tests put a stand-in here, since Wine has no web view runtime.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tolvera::win32shell {

// What the web host reports. Every call comes on the UI thread.
struct WebHostEvents {
    // A message that the page posted, as JSON text.
    std::function<void(const std::string& json)> onMessage;
    // The page's process ended or has hung for long enough to be brought back; `browserGone`:
    // the whole web view went with it. Called from inside the web view's own event: whatever
    // recovers the page must run later, from the event loop.
    std::function<void(bool browserGone)> onPageFailed;
    // The web view is there and its page is loading.
    std::function<void()> onCreated;
    // The web view could not be created; `result` is what the runtime answered, also when it
    // answered at once (then from inside start). Whoever started it decides whether to try again
    // and what to tell.
    std::function<void(HRESULT result)> onCreationFailed;
    // A newer runtime was installed; this web view keeps the one it started with.
    std::function<void()> onNewRuntime;
};

struct WebHostOptions {
    std::wstring startUrl;
    COLORREF background = 0;  // shown until the page paints
    // Runs at the start of every document of the page, before the page's own scripts.
    std::wstring documentScript;
    // The environment's additional browser arguments (empty: none).
    std::wstring browserArguments;
};

// Every call on the UI thread.
class WebHost {
public:
    virtual ~WebHost() = default;
    // Starts putting the page into `parent`, filling its client area. Creation finishes later,
    // through onCreated or onCreationFailed; a message posted before the page is there is dropped
    // (no page is waiting for it). An error here is for the user (Korean): nothing was started.
    virtual Status start(HWND parent, const WebHostOptions& options, WebHostEvents events) = 0;
    // The parent's client area changed size, or the parent moved.
    virtual void resize(const RECT& client) = 0;
    virtual void parentMoved() = 0;
    virtual void focus() = 0;
    // Hidden or shown; a page shown again is resumed.
    virtual void setShown(bool shown) = 0;
    // Asks for a hidden page to be suspended, which also lowers its memory use. A suspended page
    // runs no script (it posts nothing) until it is shown again.
    virtual void suspend() = 0;
    // Posts a message to the page (JSON text).
    virtual void post(const std::string& json) = 0;
    // Reloads a page whose renderer failed.
    virtual void reload() = 0;
    // Closes the web view (or abandons its creation) and calls `gone` once the runtime's browser
    // process has ended and let go of the user-data folder: from the thread's own message loop
    // when it has to wait for that, at once when there is no such process. No event of this host
    // comes after it.
    virtual void release(std::function<void()> gone) = 0;
    // The folder where the web view keeps its profile, for telling the user (empty: the runtime's
    // default).
    virtual std::wstring userDataFolder() const { return {}; }
};

// The web view runtime is usable: Ok, or the text for the user (Korean) of what is missing.
// Loads the web view's loader from the program's folder.
Status checkWebViewRuntime();

struct WebView2Loader;

// The WebView2 host. Call checkWebViewRuntime() first.
std::unique_ptr<WebHost> newWebView2Host();
// The same with the loader's exports from `loader` (the tests' own stand-ins of them).
std::unique_ptr<WebHost> newWebView2Host(std::function<Result<WebView2Loader>()> loader);

}  // namespace tolvera::win32shell
