// Every window, menu and notification-area call happens on the UI thread (the thread that created
// the application and runs the loop); other threads queue work to it through the hand-over window.

#include "win32_shell.hpp"

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "app/crash_watch.hpp"
#include "app/ui_queue.hpp"
#include "dpi.hpp"
#include "efficiency_mode.hpp"
#include "gpu_fallback.hpp"
#include "page_life.hpp"
#include "page_origin.hpp"
#include "process_failures.hpp"
#include "platform/browser.hpp"
#include "platform/win32.hpp"
#include "single_instance.hpp"
#include "uninstall_entry.hpp"
#include "webview2_texts.hpp"

namespace tolvera::win32shell {

namespace {

// Children clipped: a resize paints the window's background around the web view, not over it.
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

std::wstring wide(const std::string& text) { return win::toWide(text).value_or(L""); }

class Win32Shell final : public DesktopShell {
public:
    explicit Win32Shell(ShellParts parts)
        : parts_(std::move(parts)), instance_(GetModuleHandleW(nullptr)), ui_([this] {
              if (hostWindow_) PostMessageW(hostWindow_, kRunQueued, 0, 0);
          }),
          efficiency_(parts_.setPowerThrottling) {}

    ~Win32Shell() override {
        // Calls still running finish before the companion and the window go; their answers
        // are dropped with the queue.
        router_.reset();
        life_.reset();
        tray_.remove();
        if (window_) DestroyWindow(window_);
        if (hostWindow_) DestroyWindow(hostWindow_);
        if (windowClassAtom_) UnregisterClassW(kMainWindowClass, instance_);
        if (hostClassAtom_) UnregisterClassW(lock_->windowClass().c_str(), instance_);
        for (HICON icon : icons_) DestroyIcon(icon);
        if (background_) DeleteObject(background_);
        // Last: nothing of the web view is left that could still call into the apartment.
        if (inApartment_) CoUninitialize();
    }

    Result<Created> createApplication(const ApplicationOptions& options) override {
        options_ = options;
        ui_.claimUiThread();
        auto instance = SingleInstance::acquire(options.uniqueId);
        if (!instance) {
            showFatal(options.name, instance.error().text);
            return std::unexpected(instance.error());
        }
        lock_.emplace(std::move(*instance));
        if (lock_->role() == SingleInstance::Role::Later) {
            // A start at sign-in leaves a running copy as it is.
            if (options.launch == LaunchRequest::Tray) return Created::HandedOver;
            bool toQuit = options.launch == LaunchRequest::Quit;
            auto handed = toQuit ? lock_->handOver(kHandOverMessage, kHandOverQuit, DWORD(parts_.quitWait.count()))
                                 : lock_->handOver(kHandOverMessage, kHandOverShow);
            if (!handed) {
                if (handed.error().text == kOtherRightsCopyText) {
                    showFatal(options.name, kOtherRightsCopyText);
                    return std::unexpected(handed.error());
                }
                if (toQuit) return std::unexpected(handed.error());
                showFatal(options.name, kRunningCopyNotAnsweringText);
                std::string text = std::string(kRunningCopyNotAnsweringText) + " (" + handed.error().text + ")";
                told_.insert(text);  // told above, without the detail the error stream gets
                return fail(text);
            }
            // Else the running copy ended while this one waited, and this one goes on as the first.
            if (*handed == SingleInstance::Role::Later) return Created::HandedOver;
        }
        if (options.launch == LaunchRequest::Quit) return Created::HandedOver;  // no copy runs
        // Once per running copy: a self-update changed the program behind the set-up's back.
        (void)refreshOwnUninstallEntry();
        // The web view's environment is created on this thread, and the runtime serves only a
        // single-threaded apartment. S_FALSE: the thread was in one already (it still counts).
        if (HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); FAILED(entered)) {
            std::string text = apartmentFailedText(win::hresultText(entered));
            showFatal(options.name, text);
            return fail(text);
        }
        inApartment_ = true;

        WNDCLASSEXW hostClass{sizeof hostClass};
        hostClass.lpfnWndProc = &Win32Shell::hostProc;
        hostClass.hInstance = instance_;
        hostClass.lpszClassName = lock_->windowClass().c_str();
        hostClassAtom_ = RegisterClassExW(&hostClass);
        if (!hostClassAtom_) return failTold(options.name, win::lastErrorText("cannot register the hand-over window"));
        // A hidden top-level window, not a message-only one: only top-level windows hear the
        // session's end and the taskbar's restart.
        hostWindow_ = CreateWindowExW(WS_EX_TOOLWINDOW, hostClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                      nullptr, instance_, this);
        if (!hostWindow_) return failTold(options.name, win::lastErrorText("cannot create the hand-over window"));
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        // A launch of lower rights must still hand over (and the set-up's quit reach this copy), and
        // a copy run as administrator must still hear a restarted taskbar, which has normal rights.
        for (UINT message : {kHandOverMessage, taskbarCreated_}) {
            if (message != 0) allowMessage(hostWindow_, message);
        }
        lock_->ready();

        pageCall_ = parts_.pageCall(options_);
        router_ = std::make_unique<BindingRouter>(pageCall_, [this](std::string answer) {
            ui_.post([this, answer = std::move(answer)] {
                if (life_) life_->post(answer);
            });
        });
        return Created::Primary;
    }

    Status createWindow(const WindowOptions& o) override {
        title_ = o.title;
        logicalSize_ = {o.width, o.height};
        logicalMinimum_ = {o.minWidth, o.minHeight};

        background_ = CreateSolidBrush(RGB(o.red, o.green, o.blue));
        WNDCLASSEXW windowClass{sizeof windowClass};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &Win32Shell::windowProc;
        windowClass.hInstance = instance_;
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = background_;
        windowClass.lpszClassName = kMainWindowClass;
        windowClass.hIcon = programIconOfSize(GetSystemMetrics(SM_CXICON));
        windowClass.hIconSm = programIconOfSize(GetSystemMetrics(SM_CXSMICON));
        windowClassAtom_ = RegisterClassExW(&windowClass);
        if (!windowClassAtom_) return failTold(o.title, win::lastErrorText("cannot register the window class"));

        // Sized for the monitor it starts on, then again if it lands on one with another scale.
        UINT dpi = GetDpiForSystem();
        SIZE outer = outerSize(logicalSize_, dpi);
        window_ = CreateWindowExW(0, kMainWindowClass, wide(o.title).c_str(), kWindowStyle, CW_USEDEFAULT,
                                  CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, instance_, this);
        if (!window_) return failTold(o.title, win::lastErrorText("cannot create the window"));
        if (UINT actual = GetDpiForWindow(window_); actual != dpi && actual != 0) {
            outer = outerSize(logicalSize_, actual);
            SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        notice_.create(window_, instance_);

        PageLifeParts life;
        life.newWebHost = parts_.newWebHost;
        life.options.startUrl = wide(std::string(kPageOrigin) + o.startPath);
        life.options.background = RGB(o.red, o.green, o.blue);
        if (parts_.pageTimes) life.times = *parts_.pageTimes;
        life.onMessage = [this](const std::string& json) {
            if (router_) router_->receive(json);
        };
        life.onNotice = [this](const std::optional<PageNotice>& notice) { notice_.tell(notice); };
        // The box runs a loop of its own, in which a quit may end the page's life.
        life.onKeepsFailing = [this] { PostMessageW(hostWindow_, kTellKeepsFailing, 0, 0); };
        life.browserArguments = [] { return gpuFallback().browserArguments(); };
        life.snapshot = [this]() -> std::string {
            if (!pageCall_) return {};
            auto text = pageCall_("Snapshot");
            return text ? *text : std::string();
        };
        life.onBuilt = [this] {
            if (window_ && GetActiveWindow() == window_ && life_) life_->focus();
        };
        life_ = std::make_unique<PageLife>(window_, std::move(life));
        RECT client;
        GetClientRect(window_, &client);
        life_->resize(client);
        // A start at sign-in builds no page until the window is first shown.
        if (options_.launch == LaunchRequest::Tray) {
            efficiency_.mark(true);
        } else {
            ShowWindow(window_, SW_SHOWNORMAL);
            UpdateWindow(window_);
            life_->shown();
        }
        return {};
    }

    void onWindowClosing(std::function<bool()> hook) override { closing_ = std::move(hook); }

    void showAndFocus() override {
        ui_.post([this] {
            if (!window_) return;
            efficiency_.mark(false);
            ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
            SetForegroundWindow(window_);
            tellWatcherWindowShown(true);
            if (life_) {
                life_->shown();
                life_->focus();
            }
        });
    }

    void hide() override {
        (void)ui_.postAndWait([this] {
            if (!window_) return;
            ShowWindow(window_, SW_HIDE);
            if (life_) life_->hidden();
            efficiency_.mark(true);
            tellWatcherWindowShown(false);
        });
    }

    Status createTray(std::span<const unsigned char> ico, const std::string& tooltip) override {
        HICON icon = iconFromIco(ico, GetSystemMetrics(SM_CXSMICON));
        if (icon) {
            icons_.push_back(icon);
        } else {
            icon = programIconOfSize(GetSystemMetrics(SM_CXSMICON));
        }
        return tray_.create(hostWindow_, kTrayMessage, icon, wide(tooltip));
    }

    void onTrayClick(std::function<void()> handler) override { tray_.onClick(std::move(handler)); }

    void setTrayMenu(std::vector<TrayMenuItem> items) override { tray_.setMenu(std::move(items)); }

    void onStarted(std::function<void()> handler) override { started_ = std::move(handler); }

    Status run() override {
        if (started_) ui_.post(started_);
        MSG msg;
        BOOL got;
        while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (got < 0) return failTold(title_, win::lastErrorText("the event loop failed"));
        return {};
    }

    // A failure that ends the program, from start-up's own steps: told unless the shell told it.
    void tellFatal(const std::string& text) override {
        if (told_.contains(text)) return;
        showFatal(options_.name.empty() ? title_ : options_.name, startFailedText(text));
    }

    void quit() override {
        ui_.post([this] { quitNow(); });
    }

    // Waits for the page's calls still running; later messages from the page find no router.
    void finishPageCalls() override { router_.reset(); }

    Status openBrowser(const std::string& url) override { return openSystemBrowser(url); }

private:
    void quitNow() {
        if (quitting_) return;
        quitting_ = true;
        // A copy started from now on must not hand its launch to this one.
        if (lock_) lock_->leaving();
        shutdownOnce();
        tray_.remove();
        life_.reset();
        if (window_) DestroyWindow(window_);
        window_ = nullptr;
        PostQuitMessage(0);
    }

    void shutdownOnce() {
        if (shutdownRan_.exchange(true)) return;
        if (options_.onShutdown) options_.onShutdown();
    }

    void showFatal(const std::string& title, const std::string& text) {
        told_.insert(text);
        // The set-up and the uninstaller wait for a quit launch, silently under /S, and tell the
        // player themselves what its status means: a box would hold them up for a click.
        if (options_.launch == LaunchRequest::Quit) return;
        if (parts_.showFatal) {
            parts_.showFatal(title, text);
        } else {
            MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        }
    }

    // A failure of the shell's own that ends the program: told (in Korean, naming the reason), and
    // the same text goes back to start-up for the error stream.
    std::unexpected<Error> failTold(const std::string& title, const std::string& reason) {
        std::string text = startFailedText(reason);
        showFatal(title, text);
        return fail(text);
    }

    void allowMessage(HWND window, UINT message) {
        if (parts_.allowMessage) {
            parts_.allowMessage(window, message);
        } else {
            ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr);
        }
    }

    bool registerRestart(const std::optional<std::pair<std::wstring, DWORD>>& restart) {
        if (parts_.registerRestart) return parts_.registerRestart(restart);
        return SUCCEEDED(restart ? RegisterApplicationRestart(restart->first.c_str(), restart->second)
                                 : UnregisterApplicationRestart());
    }

    SIZE outerSize(SIZE logicalClient, UINT dpi) const {
        RECT r{0, 0, scaled(logicalClient.cx, dpi), scaled(logicalClient.cy, dpi)};
        AdjustWindowRectExForDpi(&r, kWindowStyle, FALSE, 0, dpi);
        return {r.right - r.left, r.bottom - r.top};
    }

    HICON programIconOfSize(int size) {
        HICON icon = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
        if (!icon) icon = iconFromIco(programIcon(), size);
        if (icon) icons_.push_back(icon);
        return icon;
    }

    LRESULT hostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
        case kRunQueued:
            ui_.runQueued();
            return 0;
        case kHandOverMessage:
            // Quitting: 0 tells the new copy to wait for this one's end (and, to show, take over).
            if (quitting_) return 0;
            // Queued, so that the later copy has its answer before this one goes.
            if (wParam == kHandOverQuit) {
                quit();
            } else if (options_.onSecondInstance) {
                options_.onSecondInstance();
            }
            return 1;
        case kTrayMessage:
            tray_.event(wParam, lParam);
            return 0;
        case kTellKeepsFailing:
            if (!quitting_ && !sessionEnding_) showFatal(title_, pageKeepsFailingText(processFailureLog()));
            return 0;
        case WM_COMMAND:
            tray_.command(LOWORD(wParam));
            return 0;
        case WM_QUERYENDSESSION:
            // The session is ending: the web view's processes go first, and neither their failure
            // nor a web view that cannot be made again is anything to act on or tell.
            sessionEnding_ = true;
            if (life_) life_->sessionEnding(true);
            // An installer's Restart Manager needs our files: the system starts this program again,
            // in the tray, once the installer is done. Only then: never after a crash (the watcher
            // brings it back), a hang, a reboot or the end of a session.
            if (lParam & ENDSESSION_CLOSEAPP) {
                restartRegistered_ = registerRestart(std::pair{std::wstring(kTraySwitch.begin(), kTraySwitch.end()),
                                                               DWORD(RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT)});
            }
            return TRUE;
        case WM_ENDSESSION:
            // The process may be ended as soon as this returns: the companion stops here, as on
            // quit, which is an end on purpose. Not ending after all (another program refused):
            // back to normal, and not to be started again.
            sessionEnding_ = wParam != 0;
            if (life_) life_->sessionEnding(sessionEnding_);
            if (!wParam && restartRegistered_) restartRegistered_ = !registerRestart(std::nullopt);
            if (wParam) quitNow();
            return 0;
        default:
            if (message == taskbarCreated_ && taskbarCreated_ != 0 && tray_.created() && !quitting_) {
                tray_.readd();
                return 0;
            }
            return DefWindowProcW(hostWindow_, message, wParam, lParam);
        }
    }

    LRESULT windowMessage(UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
        case WM_CLOSE:
            if (closing_ && closing_()) return 0;
            life_.reset();
            DestroyWindow(window_);
            return 0;
        case WM_DESTROY:
            window_ = nullptr;
            return 0;
        case WM_SIZE:
            notice_.place();
            if (!life_) return 0;
            if (wParam == SIZE_MINIMIZED) {
                life_->hidden();
                minimized_ = true;
            } else {
                if (minimized_ && IsWindowVisible(window_)) life_->shown();
                minimized_ = false;
                RECT client;
                GetClientRect(window_, &client);
                life_->resize(client);
            }
            return 0;
        case WM_MOVE:
            if (life_) life_->parentMoved();
            return 0;
        case WM_ACTIVATE:
            // After the default handling, which gives the focus to this window itself.
            DefWindowProcW(window_, message, wParam, lParam);
            if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam) && life_) life_->focus();
            return 0;
        case WM_COMMAND:
            if (NoticePanel::isRetryClick(wParam) && life_) life_->retry();
            return 0;
        case WM_CTLCOLORSTATIC:
            return NoticePanel::colour(reinterpret_cast<HDC>(wParam), background_);
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            SIZE minimum = outerSize(logicalMinimum_, GetDpiForWindow(window_));
            info->ptMinTrackSize = {minimum.cx, minimum.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            notice_.dpiChanged(HIWORD(wParam));
            SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        default:
            return DefWindowProcW(window_, message, wParam, lParam);
        }
    }

    template <HWND Win32Shell::*Member, LRESULT (Win32Shell::*Handle)(UINT, WPARAM, LPARAM)>
    static LRESULT CALLBACK dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<Win32Shell*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
            self->*Member = hwnd;
        }
        auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self || self->*Member != hwnd) return DefWindowProcW(hwnd, message, wParam, lParam);
        return (self->*Handle)(message, wParam, lParam);
    }
    static LRESULT CALLBACK hostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
        return dispatch<&Win32Shell::hostWindow_, &Win32Shell::hostMessage>(h, m, w, l);
    }
    static LRESULT CALLBACK windowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
        return dispatch<&Win32Shell::window_, &Win32Shell::windowMessage>(h, m, w, l);
    }

    ShellParts parts_;
    HINSTANCE instance_;
    // Wakes the loop through the hand-over window, which runs the queue.
    UiQueue ui_;
    EfficiencyMode efficiency_;
    ApplicationOptions options_;
    std::optional<SingleInstance> lock_;
    HWND hostWindow_ = nullptr;
    HWND window_ = nullptr;
    ATOM hostClassAtom_ = 0;
    ATOM windowClassAtom_ = 0;
    UINT taskbarCreated_ = 0;
    HBRUSH background_ = nullptr;
    std::string title_;
    SIZE logicalSize_{};
    SIZE logicalMinimum_{};
    bool minimized_ = false;
    std::unique_ptr<PageLife> life_;
    NoticePanel notice_;
    PageCall pageCall_;
    std::unique_ptr<BindingRouter> router_;
    std::vector<HICON> icons_;
    TrayIcon tray_;
    std::function<bool()> closing_;
    std::function<void()> started_;
    bool quitting_ = false;
    bool sessionEnding_ = false;
    bool restartRegistered_ = false;
    std::set<std::string> told_;  // texts already shown to the user
    bool inApartment_ = false;
    std::atomic<bool> shutdownRan_{false};
};

}  // namespace

HICON iconFromIco(std::span<const unsigned char> ico, int size) {
    // ICONDIR (6 bytes) then one 16-byte ICONDIRENTRY per image; a width of 0 means 256.
    auto u16 = [&](std::size_t at) { return unsigned(ico[at]) | unsigned(ico[at + 1]) << 8; };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
    std::size_t count = u16(4);
    if (ico.size() < 6 + 16 * count) return nullptr;
    std::optional<std::size_t> best;
    int bestWidth = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * i;
        int width = ico[entry] ? ico[entry] : 256;
        std::size_t bytes = u32(entry + 8), offset = u32(entry + 12);
        if (offset > ico.size() || bytes > ico.size() - offset) continue;
        // Exact size first, then the smallest larger one, else the largest there is.
        bool better = !best || (width >= size && (bestWidth < size || width < bestWidth)) ||
                      (width < size && bestWidth < size && width > bestWidth);
        if (better) {
            best = i;
            bestWidth = width;
        }
    }
    if (!best) return nullptr;
    std::size_t entry = 6 + 16 * *best;
    std::size_t bytes = u32(entry + 8), offset = u32(entry + 12);
    return CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), DWORD(bytes), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

std::unique_ptr<DesktopShell> newWin32Shell(ShellParts parts) { return std::make_unique<Win32Shell>(std::move(parts)); }

}  // namespace tolvera::win32shell
