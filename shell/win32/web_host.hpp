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
    // The web view could not be created at all; `text` (for the user) says why. The program
    // cannot show its page, so it ends.
    std::function<void(const std::string& text)> onCreationFailed;
};

struct WebHostOptions {
    std::wstring startUrl;
    COLORREF background = 0;  // shown until the page paints
};

// Every call on the UI thread.
class WebHost {
public:
    virtual ~WebHost() = default;
    // Starts putting the page into `parent`, filling its client area. Creation may finish later
    // (and fail later, through onCreationFailed); a message posted before the page is there is
    // dropped (no page is waiting for it).
    virtual Status start(HWND parent, const WebHostOptions& options, WebHostEvents events) = 0;
    // The parent's client area changed size, or the parent moved.
    virtual void resize(const RECT& client) = 0;
    virtual void parentMoved() = 0;
    virtual void focus() = 0;
    // Hidden: the page is suspended, which also lowers its memory use; shown: back to normal.
    virtual void setShown(bool shown) = 0;
    // Posts a message to the page (JSON text).
    virtual void post(const std::string& json) = 0;
    // Brings a failed page back: a reload, or a new web view when the old one is gone.
    virtual void recover(bool browserGone) = 0;
};

// The web view runtime is usable: Ok, or the text for the user (Korean) of what is missing.
// Loads the web view's loader from the program's folder.
Status checkWebViewRuntime();

// The WebView2 host. Call checkWebViewRuntime() first.
std::unique_ptr<WebHost> newWebView2Host();

}  // namespace tolvera::win32shell
