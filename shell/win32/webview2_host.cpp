// The web view: WebView2, through the interfaces of its SDK, each call as the SDK documents it.
// Wine has no WebView2 runtime: under Wine this runs only against the tests' stand-in runtime. The
// rest of the shell reaches this file only through WebHost.

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/page_assets.hpp"
#include "platform/win32.hpp"
#include "com_handler.hpp"
#include "gpu_fallback.hpp"
#include "page_failure.hpp"
#include "page_origin.hpp"
#include "process_failures.hpp"
#include "web_host.hpp"
#include "webview2_loader.hpp"
#include "webview2_texts.hpp"
#include "webview_diagnosis.hpp"

namespace tolvera::win32shell {

using Microsoft::WRL::ComPtr;

namespace {

// QueryInterface by the SDK's IID (its headers declare no uuids for MinGW's __uuidof).
template <class T, class U>
ComPtr<T> query(const ComPtr<U>& from, const IID& iid) {
    ComPtr<T> to;
    if (from) from->QueryInterface(iid, reinterpret_cast<void**>(to.GetAddressOf()));
    return to;
}

// Takes an LPWSTR that the SDK allocated and frees it.
std::string takeString(LPWSTR s) {
    std::string text = s ? win::toUtf8(s) : std::string();
    if (s) CoTaskMemFree(s);
    return text;
}

// How long the program's end waits for the runtime's browser process to end too.
constexpr ULONGLONG kBrowserExitWaitMs = 3000;

class WebView2Host final : public WebHost {
public:
    explicit WebView2Host(std::function<Result<WebView2Loader>()> loader) : loader_(std::move(loader)) {}

    // The program ends: the runtime's browser process holds the user-data folder until it has
    // ended, and the uninstaller and the next start need that folder free.
    ~WebView2Host() override {
        if (!released_) close(true);
    }

    Status start(HWND parent, const WebHostOptions& options, WebHostEvents events) override {
        parent_ = parent;
        options_ = options;
        events_ = std::move(events);
        folder_ = webViewUserDataFolder().wstring();
        return create();
    }

    std::wstring userDataFolder() const override { return folder_; }

    void resize(const RECT& client) override {
        client_ = client;
        if (controller_) controller_->put_Bounds(client);
    }

    void parentMoved() override {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }

    void focus() override {
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void setShown(bool shown) override {
        shown_ = shown;
        if (shown) suspendWanted_ = false;
        if (!controller_ || !view_) return;
        if (shown) {
            if (auto view3 = query<ICoreWebView2_3>(view_, IID_ICoreWebView2_3)) view3->Resume();
            controller_->put_IsVisible(TRUE);
        } else {
            controller_->put_IsVisible(FALSE);
        }
    }

    // A suspended page already runs at the low memory target (the runtime ignores a target set
    // while it is suspended), so suspending is the one thing done for a hidden window until the
    // page is released.
    void suspend() override {
        if (shown_) return;
        suspendWanted_ = true;
        if (!controller_ || !view_) return;
        // TrySuspend needs the controller invisible first (setShown(false) made it so). It may
        // refuse (a navigation under way): the page is released a little later all the same.
        if (auto view3 = query<ICoreWebView2_3>(view_, IID_ICoreWebView2_3)) {
            view3->TrySuspend(handler<ICoreWebView2TrySuspendCompletedHandler>(
                                  IID_ICoreWebView2TrySuspendCompletedHandler,
                                  [](HRESULT, BOOL) -> HRESULT { return S_OK; })
                                  .Get());
        }
    }

    void post(const std::string& json) override {
        if (!view_) return;  // no page yet, so nobody waits for this answer
        auto wide = win::toWide(json);
        if (wide) view_->PostWebMessageAsJson(wide->c_str());
    }

    void reload() override {
        if (view_) view_->Reload();
    }

    void release(std::function<void()> gone) override {
        released_ = true;
        alive_.reset();
        events_ = {};
        if (controller_) controller_->Close();
        view_.Reset();
        controller_.Reset();
        // The environment goes once its browser process has ended; without one (never made, or
        // already gone) there is nothing to wait for.
        if (environment_ && browser_ && !browser_->exited) {
            browser_->gone = std::move(gone);
            return;
        }
        forgetEnvironment();
        gone();
    }

private:
    // The environment's browser process as its own report tells it; shared with the handler,
    // which may come after this host has let go of everything else.
    struct Browser {
        bool exited = false;
        std::function<void()> gone;
    };

    Status create() {
        auto l = loader_();
        if (!l) return fail(l.error().text);
        alive_ = std::make_shared<bool>(true);
        std::weak_ptr<bool> alive = alive_;
        ComPtr<ICoreWebView2EnvironmentOptions> environmentOptions;
        if (!options_.browserArguments.empty()) environmentOptions = newEnvironmentOptions(options_.browserArguments);
        HRESULT hr = l->createEnvironment(
            nullptr, folder_.empty() ? nullptr : folder_.c_str(), environmentOptions.Get(),
            handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                [this, alive](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                    if (alive.expired()) return S_OK;
                    if (FAILED(result) || !environment) return creationFailed(FAILED(result) ? result : E_POINTER);
                    environment_ = environment;
                    watchEnvironment();
                    HRESULT asked = environment_->CreateCoreWebView2Controller(
                        parent_, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     [this, alive](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                                         if (alive.expired()) {
                                             // Given up meanwhile: closed at once, so that its
                                             // browser process can end.
                                             if (SUCCEEDED(result) && controller) controller->Close();
                                             return S_OK;
                                         }
                                         if (FAILED(result) || !controller) {
                                             return creationFailed(FAILED(result) ? result : E_POINTER);
                                         }
                                         return ready(controller);
                                     })
                                     .Get());
                    return FAILED(asked) ? creationFailed(asked) : S_OK;
                })
                .Get());
        // Told as a result the completion would have brought: whoever started this decides
        // whether it is worth another try.
        if (FAILED(hr)) creationFailed(hr);
        return {};
    }

    // The browser process's end (which frees the user-data folder) and a newer runtime.
    void watchEnvironment() {
        browser_ = std::make_shared<Browser>();
        auto environment5 = query<ICoreWebView2Environment5>(environment_, IID_ICoreWebView2Environment5);
        if (!environment5) {
            browser_.reset();  // no report will come: nobody waits for one
        } else {
            std::weak_ptr<Browser> browser = browser_;
            ComPtr<ICoreWebView2Environment> environment = environment_;
            environment5->add_BrowserProcessExited(
                handler<ICoreWebView2BrowserProcessExitedEventHandler>(
                    IID_ICoreWebView2BrowserProcessExitedEventHandler,
                    [browser](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
                        auto b = browser.lock();
                        if (!b) return S_OK;
                        b->exited = true;
                        if (auto gone = std::exchange(b->gone, nullptr)) gone();
                        return S_OK;
                    })
                    .Get(),
                &exitedToken_);
        }
        std::weak_ptr<bool> alive = alive_;
        environment_->add_NewBrowserVersionAvailable(
            handler<ICoreWebView2NewBrowserVersionAvailableEventHandler>(
                IID_ICoreWebView2NewBrowserVersionAvailableEventHandler,
                [this, alive](ICoreWebView2Environment*, IUnknown*) -> HRESULT {
                    if (!alive.expired() && events_.onNewRuntime) events_.onNewRuntime();
                    return S_OK;
                })
                .Get(),
            &newVersionToken_);
    }

    void forgetEnvironment() {
        if (environment_) {
            environment_->remove_NewBrowserVersionAvailable(newVersionToken_);
            if (auto environment5 = query<ICoreWebView2Environment5>(environment_, IID_ICoreWebView2Environment5)) {
                environment5->remove_BrowserProcessExited(exitedToken_);
            }
        }
        environment_.Reset();
    }

    // The result says why; the thread's last error belongs to whatever ran before.
    HRESULT creationFailed(HRESULT result) {
        // A copy: whoever hears it may let go of this host, and of its events with it.
        if (auto told = events_.onCreationFailed) told(result);
        return S_OK;
    }

    // The web view is there: set it up step by step, then load the page.
    HRESULT ready(ICoreWebView2Controller* controller) {
        controller_ = controller;
        if (HRESULT got = controller_->get_CoreWebView2(&view_); FAILED(got) || !view_) {
            return creationFailed(FAILED(got) ? got : E_POINTER);
        }
        applySettings();
        serveResources();
        keepNavigationOnPage();
        receiveMessages();
        routeFailures();
        startPage();
        // The window may have been shown and activated before the web view was there to take the
        // keyboard focus.
        if (shown_ && GetActiveWindow() == parent_) focus();
        if (events_.onCreated) events_.onCreated();
        return S_OK;
    }

    void applySettings() {
        if (auto controller2 = query<ICoreWebView2Controller2>(controller_, IID_ICoreWebView2Controller2)) {
            COREWEBVIEW2_COLOR color{255, GetRValue(options_.background), GetGValue(options_.background),
                                     GetBValue(options_.background)};
            controller2->put_DefaultBackgroundColor(color);
        }

        ComPtr<ICoreWebView2Settings> settings;
        if (SUCCEEDED(view_->get_Settings(&settings))) {
            settings->put_IsStatusBarEnabled(FALSE);
            settings->put_IsZoomControlEnabled(FALSE);
            settings->put_AreHostObjectsAllowed(FALSE);
            settings->put_IsWebMessageEnabled(TRUE);
            settings->put_AreDefaultContextMenusEnabled(FALSE);
            // A script's alert or confirm would be a box of the runtime's own, holding the page
            // with a loop the player cannot tell from the program's; the page never asks for one.
            settings->put_AreDefaultScriptDialogsEnabled(FALSE);
#ifdef NDEBUG
            settings->put_AreDevToolsEnabled(FALSE);
            if (auto settings3 = query<ICoreWebView2Settings3>(settings, IID_ICoreWebView2Settings3)) settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
#endif
            if (auto settings4 = query<ICoreWebView2Settings4>(settings, IID_ICoreWebView2Settings4)) {
                settings4->put_IsPasswordAutosaveEnabled(FALSE);
                settings4->put_IsGeneralAutofillEnabled(FALSE);
            }
            if (auto settings5 = query<ICoreWebView2Settings5>(settings, IID_ICoreWebView2Settings5)) settings5->put_IsPinchZoomEnabled(FALSE);
        }
    }

    // The page's files come from memory, for the page origin only.
    void serveResources() {
        auto filter = win::toWide(std::string(kPageOrigin) + "/*").value_or(L"");
        view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        EventRegistrationToken token;
        view_->add_WebResourceRequested(
            handler<ICoreWebView2WebResourceRequestedEventHandler>(
                IID_ICoreWebView2WebResourceRequestedEventHandler,
                [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                    return serve(args);
                })
                .Get(),
            &token);
    }

    // The web view never leaves the page origin and opens no window of its own.
    void keepNavigationOnPage() {
        EventRegistrationToken token;
        view_->add_NavigationStarting(
            handler<ICoreWebView2NavigationStartingEventHandler>(
                IID_ICoreWebView2NavigationStartingEventHandler,
                [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                    LPWSTR uri = nullptr;
                    args->get_Uri(&uri);
                    if (!pagePathOf(takeString(uri))) args->put_Cancel(TRUE);
                    return S_OK;
                })
                .Get(),
            &token);

        // Handled without a new web view: window.open gets a window that never loads.
        view_->add_NewWindowRequested(
            handler<ICoreWebView2NewWindowRequestedEventHandler>(
                IID_ICoreWebView2NewWindowRequestedEventHandler,
                [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                    args->put_Handled(TRUE);
                    return S_OK;
                })
                .Get(),
            &token);
    }

    // Messages from the page origin only.
    void receiveMessages() {
        EventRegistrationToken token;
        view_->add_WebMessageReceived(
            handler<ICoreWebView2WebMessageReceivedEventHandler>(
                IID_ICoreWebView2WebMessageReceivedEventHandler,
                [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                    LPWSTR source = nullptr;
                    args->get_Source(&source);
                    if (!pagePathOf(takeString(source))) return S_OK;
                    failures_.pageAnswered();
                    LPWSTR json = nullptr;
                    if (SUCCEEDED(args->get_WebMessageAsJson(&json)) && events_.onMessage) {
                        events_.onMessage(takeString(json));
                    } else {
                        takeString(json);
                    }
                    return S_OK;
                })
                .Get(),
            &token);
    }

    // A failed process of the web view goes to whoever recovers the page, as the policy decides.
    void routeFailures() {
        EventRegistrationToken token;
        view_->add_ProcessFailed(
            handler<ICoreWebView2ProcessFailedEventHandler>(
                IID_ICoreWebView2ProcessFailedEventHandler,
                [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
                    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
                    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED && browser_) browser_->exited = true;
                    // The GPU keeps failing: the page is built again in a new environment, whose
                    // browser arguments now turn the GPU off.
                    if (noteProcessFailure(args, gpuFallback())) {
                        if (events_.onPageFailed) events_.onPageFailed(true);
                        return S_OK;
                    }
                    auto recovery = failures_.onFailure(pageFailureOf(kind), PageFailurePolicy::Clock::now());
                    if (recovery != PageRecovery::None && events_.onPageFailed) {
                        events_.onPageFailed(recovery == PageRecovery::NewWebView);
                    }
                    return S_OK;
                })
                .Get(),
            &token);
    }

    // Sized and shown as the window is, then the page starts, after its document script if any.
    void startPage() {
        controller_->put_Bounds(client_);
        controller_->put_IsVisible(shown_ ? TRUE : FALSE);
        if (options_.documentScript.empty()) {
            navigate();
        } else {
            // The page starts once its script is in place, so that its first document has it.
            std::weak_ptr<bool> alive = alive_;
            HRESULT added = view_->AddScriptToExecuteOnDocumentCreated(
                options_.documentScript.c_str(),
                handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                    IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                    [this, alive](HRESULT, LPCWSTR) -> HRESULT {
                        // Without the script the page only starts afresh.
                        if (!alive.expired() && view_) navigate();
                        return S_OK;
                    })
                    .Get());
            if (FAILED(added)) navigate();
        }
    }

    void navigate() {
        view_->Navigate(options_.startUrl.c_str());
        if (shown_) return;
        setShown(false);
        if (suspendWanted_) suspend();
    }

    HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(&request))) return S_OK;
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        PageReply reply = pageReplyTo(pageAssets(), kPageOrigin, takeString(uri));
        ComPtr<IStream> stream;
        stream.Attach(SHCreateMemStream(reply.body.data(), UINT(reply.body.size())));
        auto headers = win::toWide(reply.headerBlock()).value_or(L"");
        auto reason = win::toWide(std::string(reply.reason)).value_or(L"");
        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(stream.Get(), reply.status, reason.c_str(),
                                                               headers.c_str(), &response))) {
            args->put_Response(response.Get());
        }
        return S_OK;
    }

    // At the program's end: returns once the runtime reports its browser process ended, at most
    // a few seconds later; the report comes through this thread's message loop, which the program
    // no longer runs.
    void close(bool waitForBrowser) {
        alive_.reset();
        bool wait = waitForBrowser && controller_ && browser_ && !browser_->exited;
        if (controller_) controller_->Close();
        view_.Reset();
        controller_.Reset();
        if (wait) {
            const ULONGLONG until = GetTickCount64() + kBrowserExitWaitMs;
            for (ULONGLONG now; !browser_->exited && (now = GetTickCount64()) < until;) {
                MSG msg;
                if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    if (msg.message == WM_QUIT) {
                        // The loop's own end: left for the loop.
                        PostQuitMessage(int(msg.wParam));
                        break;
                    }
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                } else {
                    MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(until - now), QS_ALLINPUT);
                }
            }
        }
        forgetEnvironment();
    }

    HWND parent_ = nullptr;
    WebHostOptions options_;
    WebHostEvents events_;
    RECT client_{};
    bool shown_ = true;
    bool suspendWanted_ = false;  // hidden, and suspending was asked for
    std::function<Result<WebView2Loader>()> loader_;
    std::shared_ptr<bool> alive_;  // handlers of an abandoned creation see it gone
    std::shared_ptr<Browser> browser_;
    EventRegistrationToken exitedToken_{};
    EventRegistrationToken newVersionToken_{};
    std::wstring folder_;
    bool released_ = false;
    PageFailurePolicy failures_;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
};

}  // namespace

PageFailure pageFailureOf(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        return PageFailure::BrowserExited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        return PageFailure::RendererExited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        return PageFailure::RendererUnresponsive;
    default:
        // Frames, GPU, utilities, sandbox helpers: the runtime brings those back itself.
        return PageFailure::Other;
    }
}

Status checkWebViewRuntime() {
    auto l = webView2Loader();
    if (!l) return fail(l.error().text);
    LPWSTR found = nullptr;
    HRESULT hr = l->availableVersion(nullptr, &found);
    if (FAILED(hr) || !found) {
        if (found) CoTaskMemFree(found);
        return fail(kRuntimeMissingText);
    }
    int order = 0;
    hr = l->compareVersions(found, kMinimumRuntimeVersion, &order);
    std::string version = takeString(found);
    if (FAILED(hr) || order < 0) return fail(runtimeTooOldText(version));
    return {};
}

std::unique_ptr<WebHost> newWebView2Host() { return newWebView2Host(&webView2Loader); }

std::unique_ptr<WebHost> newWebView2Host(std::function<Result<WebView2Loader>()> loader) {
    return std::make_unique<WebView2Host>(std::move(loader));
}

}  // namespace tolvera::win32shell
