// Every window, menu and notification-area call happens on the UI thread (the thread that created
// the application and runs the loop); other threads queue work to it through the hand-over window.

#include "win32_shell.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "app/ui_queue.hpp"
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

constexpr UINT kRunQueued = WM_APP + 3;
// The notice's text colour on the page's background, and its size in logical pixels.
constexpr COLORREF kNoticeTextColour = RGB(0xE6, 0xEE, 0xEE);
constexpr int kNoticeWidth = 560;
constexpr int kNoticeHeight = 180;
constexpr int kRetryWidth = 120;
constexpr int kRetryHeight = 32;
constexpr int kDefaultDpi = USER_DEFAULT_SCREEN_DPI;
// Children clipped: a resize paints the window's background around the web view, not over it.
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

int scaled(int logical, UINT dpi) { return MulDiv(logical, int(dpi), kDefaultDpi); }

std::wstring wide(const std::string& text) { return win::toWide(text).value_or(L""); }

// Hidden in the tray (efficient): the system may run the process slowly and cheaply.
PROCESS_POWER_THROTTLING_STATE powerThrottlingState(bool efficient) {
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // Both masks clear hand the choice back to the system. The control bit with the state bit
    // clear would opt the process out of throttling for good, even behind the game.
    const ULONG speed = efficient ? PROCESS_POWER_THROTTLING_EXECUTION_SPEED : 0;
    state.ControlMask = speed;
    state.StateMask = speed;
    return state;
}

// Found at run time: the call is newer than the oldest system the headers are set for, and a system
// without the power throttling class refuses it, which changes nothing.
void systemSetPowerThrottling(const PROCESS_POWER_THROTTLING_STATE& state) {
    using SetInformation = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
    static const auto set = reinterpret_cast<SetInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation")));
    if (!set) return;
    PROCESS_POWER_THROTTLING_STATE copy = state;
    (void)set(GetCurrentProcess(), ProcessPowerThrottling, &copy, sizeof copy);
}

class Win32Shell final : public DesktopShell {
public:
    explicit Win32Shell(ShellParts parts)
        : parts_(std::move(parts)), instance_(GetModuleHandleW(nullptr)), ui_([this] {
              if (hostWindow_) PostMessageW(hostWindow_, kRunQueued, 0, 0);
          }) {}

    ~Win32Shell() override {
        // Calls still running finish before the companion and the window go; their answers
        // are dropped with the queue.
        router_.reset();
        life_.reset();
        removeTray();
        if (menu_) DestroyMenu(menu_);
        if (window_) DestroyWindow(window_);
        if (hostWindow_) DestroyWindow(hostWindow_);
        if (windowClassAtom_) UnregisterClassW(kMainWindowClass, instance_);
        if (hostClassAtom_) UnregisterClassW(lock_->windowClass().c_str(), instance_);
        for (HICON icon : icons_) DestroyIcon(icon);
        if (background_) DeleteObject(background_);
        if (noticeFont_) DeleteObject(noticeFont_);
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
        createNotice();

        PageLifeParts life;
        life.newWebHost = parts_.newWebHost;
        life.options.startUrl = wide(std::string(kPageOrigin) + o.startPath);
        life.options.background = RGB(o.red, o.green, o.blue);
        if (parts_.pageTimes) life.times = *parts_.pageTimes;
        life.onMessage = [this](const std::string& json) {
            if (router_) router_->receive(json);
        };
        life.onNotice = [this](const std::optional<PageNotice>& notice) { tell(notice); };
        life.onKeepsFailing = [this] {
            if (!quitting_ && !sessionEnding_) showFatal(title_, pageKeepsFailingText(processFailureLog()));
        };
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
            markEfficient(true);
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
            markEfficient(false);
            ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
            SetForegroundWindow(window_);
            if (life_) {
                life_->shown();
                life_->focus();
            }
        });
    }

    void hide() override {
        ui_.postAndWait([this] {
            if (!window_) return;
            ShowWindow(window_, SW_HIDE);
            if (life_) life_->hidden();
            markEfficient(true);
        });
    }

    Status createTray(std::span<const unsigned char> ico, const std::string& tooltip) override {
        trayIcon_ = iconFromIco(ico, GetSystemMetrics(SM_CXSMICON));
        if (trayIcon_) {
            icons_.push_back(trayIcon_);
        } else {
            trayIcon_ = programIconOfSize(GetSystemMetrics(SM_CXSMICON));
        }
        tooltip_ = wide(tooltip);
        return addTray();
    }

    void onTrayClick(std::function<void()> handler) override { trayClick_ = std::move(handler); }

    void setTrayMenu(std::vector<TrayMenuItem> items) override {
        menuItems_ = std::move(items);
        if (menu_) DestroyMenu(menu_);
        menu_ = CreatePopupMenu();
        for (std::size_t i = 0; i < menuItems_.size(); ++i) {
            if (menuItems_[i].text.empty()) {
                AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
            } else {
                AppendMenuW(menu_, MF_STRING, kFirstMenuCommand + i, wide(menuItems_[i].text).c_str());
            }
        }
    }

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
    // Hidden in the tray the program only waits for the game and the map: its few wake-ups may
    // run slowly and cheaply. Told to the system only when it changes.
    void markEfficient(bool on) {
        if (on == efficient_) return;
        efficient_ = on;
        auto state = powerThrottlingState(on);
        if (parts_.setPowerThrottling) {
            parts_.setPowerThrottling(state);
        } else {
            systemSetPowerThrottling(state);
        }
    }

    void quitNow() {
        if (quitting_) return;
        quitting_ = true;
        // A copy started from now on must not hand its launch to this one.
        if (lock_) lock_->leaving();
        shutdownOnce();
        removeTray();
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

    // The native stand-in for a missing page: a line of text, and a button to try again when
    // there is something to try.
    void createNotice() {
        notice_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | SS_CENTER | SS_NOPREFIX, 0, 0, 0, 0, window_,
                                  reinterpret_cast<HMENU>(INT_PTR(kNoticeControlId)), instance_, nullptr);
        retry_ = CreateWindowExW(0, L"BUTTON", wide(kRetryText).c_str(), WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
                                 window_, reinterpret_cast<HMENU>(INT_PTR(kRetryControlId)), instance_, nullptr);
        NONCLIENTMETRICSW metrics{sizeof metrics};
        if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, GetDpiForWindow(window_))) {
            metrics.lfMessageFont.lfHeight = -scaled(15, GetDpiForWindow(window_));
            noticeFont_ = CreateFontIndirectW(&metrics.lfMessageFont);
        }
        for (HWND control : {notice_, retry_}) {
            if (control && noticeFont_) SendMessageW(control, WM_SETFONT, WPARAM(noticeFont_), FALSE);
        }
        placeNotice();
    }

    // The page cannot tell this: the window says it in its own controls.
    void tell(const std::optional<PageNotice>& notice) {
        if (!notice_ || !retry_) return;
        SetWindowTextW(notice_, notice ? wide(notice->text).c_str() : L"");
        ShowWindow(notice_, notice ? SW_SHOWNA : SW_HIDE);
        ShowWindow(retry_, notice && notice->retry ? SW_SHOWNA : SW_HIDE);
        InvalidateRect(window_, nullptr, TRUE);
    }

    void placeNotice() {
        if (!notice_ || !retry_) return;
        RECT client;
        GetClientRect(window_, &client);
        UINT dpi = GetDpiForWindow(window_);
        int w = std::min<int>(scaled(kNoticeWidth, dpi), client.right - client.left);
        int h = scaled(kNoticeHeight, dpi);
        int x = (client.right - client.left - w) / 2;
        int y = std::max<int>(0, (client.bottom - client.top) / 2 - h);
        SetWindowPos(notice_, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
        int bw = scaled(kRetryWidth, dpi), bh = scaled(kRetryHeight, dpi);
        SetWindowPos(retry_, nullptr, (client.right - client.left - bw) / 2, y + h + scaled(12, dpi), bw, bh,
                     SWP_NOZORDER | SWP_NOACTIVATE);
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

    NOTIFYICONDATAW trayData() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = hostWindow_;
        data.uID = kTrayIconId;
        return data;
    }

    Status addTray() {
        auto data = trayData();
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.uCallbackMessage = kTrayMessage;
        data.hIcon = trayIcon_;
        wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
        if (!Shell_NotifyIconW(NIM_ADD, &data)) return fail("cannot add the notification-area icon");
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
        return {};
    }

    // Whether or not adding it last succeeded: an icon the notification area may still hold goes.
    void removeTray() {
        if (!trayIcon_) return;
        auto data = trayData();
        Shell_NotifyIconW(NIM_DELETE, &data);
    }

    void trayEvent(UINT event, int x, int y) {
        switch (event) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
            if (trayClick_) trayClick_();
            break;
        case WM_CONTEXTMENU:
            if (!menu_) break;
            // The menu closes when the user clicks elsewhere only if its window is in front.
            SetForegroundWindow(hostWindow_);
            TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN),
                             x, y, hostWindow_, nullptr);
            PostMessageW(hostWindow_, WM_NULL, 0, 0);
            break;
        default:
            break;
        }
    }

    void menuCommand(UINT command) {
        if (command < kFirstMenuCommand) return;
        std::size_t index = command - kFirstMenuCommand;
        if (index < menuItems_.size() && menuItems_[index].onClick) menuItems_[index].onClick();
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
            trayEvent(LOWORD(lParam), GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
            return 0;
        case WM_COMMAND:
            menuCommand(LOWORD(wParam));
            return 0;
        case WM_QUERYENDSESSION:
            // The session is ending: the web view's processes go first, and neither their failure
            // nor a web view that cannot be made again is anything to act on or tell.
            sessionEnding_ = true;
            if (life_) life_->sessionEnding(true);
            return TRUE;
        case WM_ENDSESSION:
            // The process may be ended as soon as this returns: the companion stops here, as on
            // quit. Not ending after all (another program refused): back to normal.
            sessionEnding_ = wParam != 0;
            if (life_) life_->sessionEnding(sessionEnding_);
            if (wParam) quitNow();
            return 0;
        default:
            if (message == taskbarCreated_ && taskbarCreated_ != 0 && trayIcon_ && !quitting_) {
                // The new taskbar may still hold this icon (a stale one, which refuses a second
                // add): take it away first, then add it afresh.
                removeTray();
                (void)addTray();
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
            placeNotice();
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
            if (LOWORD(wParam) == kRetryControlId && HIWORD(wParam) == BN_CLICKED && life_) life_->retry();
            return 0;
        case WM_CTLCOLORSTATIC:
            // The notice on the page's own background, as the page would show it.
            SetTextColor(reinterpret_cast<HDC>(wParam), kNoticeTextColour);
            SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            return reinterpret_cast<LRESULT>(background_);
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            SIZE minimum = outerSize(logicalMinimum_, GetDpiForWindow(window_));
            info->ptMinTrackSize = {minimum.cx, minimum.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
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
    bool efficient_ = false;
    std::unique_ptr<PageLife> life_;
    HWND notice_ = nullptr;
    HWND retry_ = nullptr;
    HFONT noticeFont_ = nullptr;
    PageCall pageCall_;
    std::unique_ptr<BindingRouter> router_;
    HICON trayIcon_ = nullptr;
    std::vector<HICON> icons_;
    std::wstring tooltip_;
    HMENU menu_ = nullptr;
    std::vector<TrayMenuItem> menuItems_;
    std::function<bool()> closing_;
    std::function<void()> trayClick_;
    std::function<void()> started_;
    bool quitting_ = false;
    bool sessionEnding_ = false;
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
