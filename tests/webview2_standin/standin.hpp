#pragma once

// The stand-in web view runtime: what its objects share. Every object belongs to the thread that
// created its environment; calls from any other thread are refused, and everything the runtime
// reports (completions, events) is posted to that thread's message loop, never run inside the
// call that started it.

#include <windows.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "not_implemented.hpp"

namespace standin {

using Microsoft::WRL::ComPtr;

// Appends one line to the file that TOLVERA_TEST_WEBVIEW2_LOG names (read at each call, so a test
// may set it at any time): "violation: ..." for a rule the program broke, other lines for what
// the runtime did for it.
void journal(const std::string& line);
// Journals a broken rule and returns `hr`, the HRESULT the real runtime answers it with.
HRESULT violation(HRESULT hr, const std::string& what);

// Where the real runtime's answer has more than one form and the program must take each, the
// stand-in gives the one TOLVERA_TEST_WEBVIEW2_FORMS names ("late"): a call from another thread
// is refused with UI_E_WRONG_THREAD instead of RPC_E_WRONG_THREAD, and an environment asked for
// outside a single-threaded apartment fails through its completion instead of from the call.
bool lateForms();
// TOLVERA_TEST_WEBVIEW2_SUSPEND=refused-while-navigating: TrySuspend asked while a navigation is
// under way answers "not suspended", as the runtime may.
bool suspendRefusedWhileNavigating();
// TOLVERA_TEST_WEBVIEW2_UNRESPONSIVE_MS: how long the player's input may go unanswered before a hung
// renderer is reported, and again (the Chromium driver's own interval when unset).
std::optional<unsigned long> unresponsiveIntervalMs();
// Whether the runtime of the version reported (TOLVERA_TEST_WEBVIEW2_VERSION) has the interface:
// an older runtime lacks those that came later.
bool runtimeOffers(REFIID iid);
// UI_E_WRONG_THREAD, which MinGW's headers do not name.
inline constexpr HRESULT kUiWrongThread = HRESULT(0x802A000CL);

// Held while the runtime is inside one of the program's handlers (an event or a completion) on
// this thread. A task of the runtime that runs from a message loop meanwhile means the handler
// runs a loop of its own (a modal window, a wait that pumps): the real runtime does not support
// that, and the handler may never return.
class InHandler {
public:
    InHandler();
    ~InHandler();
    InHandler(const InHandler&) = delete;
    InHandler& operator=(const InHandler&) = delete;
    static int depth();
};

std::string utf8(const wchar_t* text);
std::wstring wide(const std::string& text);
// A copy for the caller to free with CoTaskMemFree, as the SDK's getters hand out strings.
LPWSTR taskString(const std::wstring& text);

// The message loop of the thread that owns a set of objects.
class Owner {
public:
    Owner();
    DWORD thread() const { return thread_; }
    bool here() const { return GetCurrentThreadId() == thread_; }
    // Runs `task` on the owner's thread from its message loop; false when that loop is gone.
    bool post(std::function<void()> task) const;
    // The same, no sooner than `ms` milliseconds from now.
    bool postAfter(UINT ms, std::function<void()> task) const;
    // S_OK on the owner's thread; RPC_E_WRONG_THREAD (or the late form), journalled, from any other.
    HRESULT check(const char* call) const;

private:
    DWORD thread_;
    HWND window_;
};

// A COM object answering for `Base`'s interface chain (the IIDs given) with a reference count.
template <class Base>
class Object : public Base {
public:
    explicit Object(std::vector<const IID*> iids) : iids_(std::move(iids)) {}
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) return found(out);
        for (const IID* iid : iids_) {
            if (IsEqualIID(riid, *iid) && runtimeOffers(riid)) return found(out);
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = ULONG(InterlockedDecrement(&refs_));
        if (n == 0) delete this;
        return n;
    }

private:
    HRESULT found(void** out) {
        *out = static_cast<Base*>(this);
        AddRef();
        return S_OK;
    }
    std::vector<const IID*> iids_;
    LONG refs_ = 1;
};

// Makes a new object with one reference, owned by the ComPtr.
template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
    ComPtr<T> p;
    p.Attach(new T(std::forward<Args>(args)...));
    return p;
}

// Event handlers of one kind, by registration token.
template <class Handler>
class Handlers {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token) return E_INVALIDARG;
        token->value = ++last_;
        list_.push_back({token->value, handler});
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        std::erase_if(list_, [&](const auto& e) { return e.first == token.value; });
        return S_OK;
    }
    // Invokes each handler registered now, in order; one that is removed meanwhile still runs,
    // as in the real runtime's event source.
    template <class... Args>
    void raise(Args... args) {
        auto now = list_;
        for (auto& [token, handler] : now) {
            InHandler inside;
            handler->Invoke(args...);
        }
    }
    bool empty() const { return list_.empty(); }
    void clear() { list_.clear(); }

private:
    std::vector<std::pair<INT64, ComPtr<Handler>>> list_;
    INT64 last_ = 0;
};

// Header lines in order, as a request or response carries them.
using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;

// Parses "Name: value\r\nName: value" as CreateWebResourceResponse takes it.
HeaderList parseHeaderText(const wchar_t* text);

// A request of the page, as the program's WebResourceRequested handler sees it.
struct RequestData {
    std::wstring uri;
    std::wstring method = L"GET";
    HeaderList headers;
    std::string body;
};

// What the program answered, read back from its response object (the body from its IStream).
struct ResponseData {
    int status = 0;
    std::wstring reason;
    HeaderList headers;
    std::string body;
};

ComPtr<ICoreWebView2WebResourceResponse> newResponse(std::shared_ptr<const Owner> owner, IStream* content, int status,
                                                     const wchar_t* reason, const wchar_t* headers);
// Reads a response this runtime made; false for an object that is not one of its own.
bool readResponse(ICoreWebView2WebResourceResponse* response, ResponseData& out);

struct WebResourceRequest {
    ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args;
    std::function<ComPtr<ICoreWebView2WebResourceResponse>()> response;  // what the handlers put
};
WebResourceRequest newWebResourceRequest(std::shared_ptr<const Owner> owner, RequestData request,
                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);

struct NavigationStarting {
    ComPtr<ICoreWebView2NavigationStartingEventArgs> args;
    std::function<bool()> cancelled;
};
NavigationStarting newNavigationStarting(std::shared_ptr<const Owner> owner, const std::wstring& uri,
                                         bool userInitiated, UINT64 navigationId);

// A navigation the program cancelled completes with OPERATION_CANCELED, any other failure as an
// aborted connection.
ComPtr<ICoreWebView2NavigationCompletedEventArgs> newNavigationCompleted(std::shared_ptr<const Owner> owner, bool ok,
                                                                         UINT64 navigationId, bool cancelled = false);

struct NewWindowRequested {
    ComPtr<ICoreWebView2NewWindowRequestedEventArgs> args;
    std::function<bool()> handled;
};
NewWindowRequested newNewWindowRequested(std::shared_ptr<const Owner> owner, const std::wstring& uri);

ComPtr<ICoreWebView2WebMessageReceivedEventArgs> newWebMessage(std::shared_ptr<const Owner> owner,
                                                               const std::wstring& source, const std::string& json);

// What a failed process's event tells (ICoreWebView2ProcessFailedEventArgs2 and 3 too).
struct ProcessFailure {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    int exitCode = 0;
    std::wstring description;
    std::wstring module;
    // The reason and exit code the runtime gives a kind when nothing more is known: the browser's
    // end is "unexpected", a hang "unresponsive" with STILL_ACTIVE, any other a crash.
    static ProcessFailure of(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
};
ComPtr<ICoreWebView2ProcessFailedEventArgs> newProcessFailed(std::shared_ptr<const Owner> owner, ProcessFailure failure);

// The settings object; `webMessages` tells the view whether messages may pass; `journalSet`
// writes each setting the program has put, with its value ("setting: AreDevToolsEnabled false").
struct Settings {
    ComPtr<ICoreWebView2Settings> object;
    std::function<bool()> webMessages;
    std::function<void()> journalSet;
    std::function<bool()> scriptDialogs;  // the runtime shows a script's alert, confirm or prompt
};
Settings newSettings(std::shared_ptr<const Owner> owner);

// What the environment and one of its controllers tell each other.
struct ControllerLinks {
    std::function<void()> onClosed;      // once, on the owner's thread, when the controller closes
    std::function<void()> onNewVersion;  // the driver says a newer runtime was installed
    std::function<void()> onBrowserGone; // the browser process ended under this web view
    // Set by newController: ends the web view as its browser process's end does (from the
    // environment, when another web view of the same browser saw it end).
    std::function<void()> endByBrowser;
};

// Creates the controller (and its web view) in `parent`; the link to the Chromium driver is opened
// when TOLVERA_TEST_CHROMIUM names one. Fails as the runtime would.
HRESULT newController(std::shared_ptr<const Owner> owner, HWND parent, ComPtr<ICoreWebView2Controller>& out,
                      ControllerLinks& links);

}  // namespace standin
