// The stand-in's controller and web view, and the web view link to the Chromium driver: every
// request of the page goes through the program's WebResourceRequested handler, and what the
// program answers is exactly what the page gets.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.hpp"
#include "standin.hpp"

namespace standin {

namespace {

using nlohmann::json;

constexpr const wchar_t* kChildClass = L"TolveraStandInWebView";

LRESULT CALLBACK childProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

HWND newChildWindow(HWND parent) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSW cls{};
        cls.lpfnWndProc = childProc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = kChildClass;
        cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        RegisterClassW(&cls);
    });
    return CreateWindowExW(0, kChildClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// A "*"-pattern of AddWebResourceRequestedFilter against a URI, ASCII case-insensitively.
bool wildcardMatch(const wchar_t* pattern, const wchar_t* text) {
    if (!*pattern) return !*text;
    if (*pattern == L'*') return wildcardMatch(pattern + 1, text) || (*text && wildcardMatch(pattern, text + 1));
    return *text && towlower(*pattern) == towlower(*text) && wildcardMatch(pattern + 1, text + 1);
}

// One line of JSON per message, each way, over a loopback TCP connection; lines read on a thread
// of the link's own are handed to the owner's message loop.
class Link {
public:
    static std::unique_ptr<Link> open(const std::string& address, std::shared_ptr<const Owner> owner,
                                      std::function<void(const json&)> onMessage, std::function<void()> onClosed) {
        static std::once_flag started;
        std::call_once(started, [] {
            WSADATA data;
            WSAStartup(MAKEWORD(2, 2), &data);
        });
        auto colon = address.rfind(':');
        if (colon == std::string::npos) return nullptr;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0)
            return nullptr;
        SOCKET s = INVALID_SOCKET;
        for (addrinfo* a = found; a && s == INVALID_SOCKET; a = a->ai_next) {
            s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (s != INVALID_SOCKET && connect(s, a->ai_addr, int(a->ai_addrlen)) != 0) {
                closesocket(s);
                s = INVALID_SOCKET;
            }
        }
        freeaddrinfo(found);
        if (s == INVALID_SOCKET) return nullptr;
        return std::unique_ptr<Link>(new Link(s, std::move(owner), std::move(onMessage), std::move(onClosed)));
    }

    ~Link() {
        closing_->store(true);
        shutdown(socket_, SD_BOTH);
        if (reader_.joinable()) reader_.join();
        closesocket(socket_);
    }

    void send(const json& message) {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::lock_guard lock(sendMutex_);
        for (size_t at = 0; at < line.size();) {
            int n = ::send(socket_, line.data() + at, int(line.size() - at), 0);
            if (n <= 0) return;
            at += size_t(n);
        }
    }

private:
    Link(SOCKET s, std::shared_ptr<const Owner> owner, std::function<void(const json&)> onMessage,
         std::function<void()> onClosed)
        : socket_(s) {
        auto alive = std::make_shared<std::function<void(const json&)>>(std::move(onMessage));
        reader_ = std::thread([this, owner, alive, onClosed = std::move(onClosed), closing = closing_] {
            std::string pending;
            char buffer[64 * 1024];
            for (;;) {
                // Polled rather than blocked in recv: a socket shut down from another thread does
                // not wake a blocked recv everywhere (not under Wine).
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(socket_, &readable);
                timeval tick{0, 50 * 1000};
                int ready = select(0, &readable, nullptr, nullptr, &tick);
                if (closing->load() || ready < 0) break;
                if (ready == 0) continue;
                int n = recv(socket_, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, size_t(n));
                for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
                    auto message = json::parse(pending.substr(0, eol), nullptr, false);
                    pending.erase(0, eol + 1);
                    if (message.is_object()) {
                        owner->post([alive, closing, message] {
                            if (!closing->load()) (*alive)(message);
                        });
                    }
                }
            }
            owner->post([closing, onClosed] {
                if (!closing->load()) onClosed();
            });
        });
    }

    SOCKET socket_;
    std::mutex sendMutex_;
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    std::thread reader_;
};

HeaderList headersFrom(const json& list) {
    HeaderList out;
    if (!list.is_array()) return out;
    for (const auto& pair : list) {
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            out.emplace_back(wide(pair[0].get<std::string>()), wide(pair[1].get<std::string>()));
    }
    return out;
}

json headersTo(const HeaderList& list) {
    json out = json::array();
    for (const auto& [name, value] : list) out.push_back({utf8(name.c_str()), utf8(value.c_str())});
    return out;
}

std::string bytesOf(const json& base64) {
    if (!base64.is_string()) return {};
    auto bytes = tolvera::base64DecodeStrict(base64.get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string base64Of(const std::string& bytes) {
    return tolvera::base64Encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<COREWEBVIEW2_PROCESS_FAILED_KIND> failedKind(const std::string& kind) {
    if (kind == "renderProcessExited") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    if (kind == "renderProcessUnresponsive") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
    if (kind == "browserProcessExited") return COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    if (kind == "gpuProcessExited") return COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED;
    if (kind == "utilityProcessExited") return COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED;
    if (kind == "sandboxHelperProcessExited") return COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED;
    if (kind == "unknownProcessExited") return COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
    return std::nullopt;
}

std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> failedReason(const std::string& reason) {
    if (reason == "unexpected") return COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    if (reason == "unresponsive") return COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE;
    if (reason == "terminated") return COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED;
    if (reason == "crashed") return COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
    if (reason == "launchFailed") return COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED;
    if (reason == "outOfMemory") return COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY;
    if (reason == "profileDeleted") return COREWEBVIEW2_PROCESS_FAILED_REASON_PROFILE_DELETED;
    return std::nullopt;
}

// The driver's processFailed event: the kind, and what it adds of reason, exit code (signed or
// as the unsigned NTSTATUS), description and module; the rest as the runtime gives that kind.
std::optional<ProcessFailure> processFailureOf(const nlohmann::json& m) {
    auto kind = failedKind(m.value("kind", std::string()));
    if (!kind) return std::nullopt;
    auto failure = ProcessFailure::of(*kind);
    if (auto reason = failedReason(m.value("reason", std::string()))) failure.reason = *reason;
    if (auto code = m.find("exitCode"); code != m.end() && code->is_number_integer())
        failure.exitCode = int(std::uint32_t(code->get<std::int64_t>()));
    if (auto text = m.find("processDescription"); text != m.end() && text->is_string())
        failure.description = wide(text->get<std::string>());
    if (auto text = m.find("failureSourceModulePath"); text != m.end() && text->is_string())
        failure.module = wide(text->get<std::string>());
    return failure;
}

std::string optionalText(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// What the controller and its web view share.
struct View {
    std::shared_ptr<const Owner> owner;
    HWND parent = nullptr;
    HWND child = nullptr;
    bool closed = false;
    bool gone = false;  // its browser process ended: the web view is closed, and says so to every call
    bool visible = true;
    bool suspended = false;
    bool navigating = false;  // from a navigation's start to its completion
    int scripts = 0;          // document scripts added
    bool scriptDialogs = true;  // as the driver has them: the runtime's default until told
    RECT bounds{};
    COREWEBVIEW2_COLOR background{255, 255, 255, 255};
    COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL memoryTarget = COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
    std::wstring source = L"about:blank";
    UINT64 navigations = 0;
    bool navigated = false;  // the settings are written down at the first navigation
    Settings settings;
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
    ICoreWebView2* self = nullptr;  // the web view object, for event handlers' first argument

    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resourceRequested;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigationStarting;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigationCompleted;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> newWindowRequested;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> webMessageReceived;
    Handlers<ICoreWebView2ProcessFailedEventHandler> processFailed;

    std::unique_ptr<Link> link;  // none: headless, the stand-in loads the document itself
    std::function<void()> onClosed;  // tells the environment, once
    std::function<void()> onNewVersion;  // the environment raises NewBrowserVersionAvailable
    std::function<void()> onBrowserGone;  // tells the environment its browser process ended

    // A suspended page is frozen in Chromium: its timers and messages wait.
    void suspend() {
        suspended = true;
        memoryTarget = COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW;
        journal("suspended");
        send({{"op", "frozen"}, {"value", true}});
    }
    void resume() {
        if (!suspended) return;
        suspended = false;
        memoryTarget = COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
        journal("resumed");
        send({{"op", "frozen"}, {"value", false}});
    }

    // Navigate and Reload wake a suspended web view, as the runtime's do.
    void resumeForNavigation() {
        navigating = true;
        resume();
    }

    // S_OK when `call` may run now: on the owner's thread, with the controller open. A web view
    // whose browser process ended refuses every call as the runtime does, without the program
    // having broken a rule: it may not have heard of the end yet.
    HRESULT check(const char* call) const {
        if (HRESULT hr = owner->check(call); FAILED(hr)) return hr;
        if (gone) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (closed) return violation(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), std::string(call) + " after Close");
        return S_OK;
    }

    // The browser process ended: ProcessFailed comes with BROWSER_PROCESS_EXITED, the web view is
    // closed, and the environment hears of it (`tell`) unless it told this web view itself.
    void endByBrowser(bool tell) {
        if (closed || gone) return;
        journal("process failed: browserProcessExited");
        processFailed.raise(self, newProcessFailed(owner, ProcessFailure::of(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)).Get());
        if (closed) return;
        gone = true;
        onClosed = nullptr;  // the environment counts its browser's end itself
        link.reset();
        close();
        if (auto told = std::exchange(onBrowserGone, nullptr); told && tell) told();
    }

    void close() {
        if (closed) return;
        closed = true;
        if (link) link->send({{"op", "close"}});
        link.reset();
        // The runtime lets go of every handler at Close.
        resourceRequested.clear();
        navigationStarting.clear();
        navigationCompleted.clear();
        newWindowRequested.clear();
        webMessageReceived.clear();
        processFailed.clear();
        if (child) DestroyWindow(child);
        child = nullptr;
        journal("closed");
        if (auto told = std::exchange(onClosed, nullptr)) told();
    }

    bool filtered(const std::wstring& uri) const {
        for (const auto& [pattern, context] : filters) {
            if (wildcardMatch(pattern.c_str(), uri.c_str())) return true;
        }
        return false;
    }

    // Asks the program's handlers; status 0 when nobody answered (the request would go to the
    // network, and nothing of the page origin exists there).
    ResponseData serve(RequestData request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
        ResponseData out;
        std::string line = utf8(request.method.c_str()) + " " + utf8(request.uri.c_str());
        if (filtered(request.uri) && !resourceRequested.empty()) {
            auto asked = newWebResourceRequest(owner, std::move(request), context);
            resourceRequested.raise(self, asked.args.Get());
            if (auto response = asked.response()) readResponse(response.Get(), out);
        }
        journal("request: " + line + " -> " + std::to_string(out.status) + " " + utf8(out.reason.c_str()));
        return out;
    }

    // Headless: the document is requested through the program as a browser would. Only Navigate
    // and Reload navigate here, and the runtime counts those as the user's.
    void navigateHere(const std::wstring& uri) {
        UINT64 id = ++navigations;
        auto starting = newNavigationStarting(owner, uri, true, id);
        navigationStarting.raise(self, starting.args.Get());
        if (closed) return;
        bool cancelled = starting.cancelled();
        journal("navigation: " + utf8(uri.c_str()) + (cancelled ? " cancelled" : " allowed"));
        bool ok = false;
        if (!cancelled) {
            source = uri;
            auto response = serve({uri, L"GET", {}, {}}, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
            ok = response.status >= 200 && response.status < 300;
        }
        if (closed) return;
        navigating = false;
        navigationCompleted.raise(self, newNavigationCompleted(owner, ok, id, cancelled).Get());
    }

    void onDriver(const json& m) {
        if (closed) return;
        std::string ev = optionalText(m.value("ev", json()));
        if (ev == "request") {
            RequestData request{wide(optionalText(m.value("url", json()))), wide(optionalText(m.value("method", json("GET")))),
                                headersFrom(m.value("headers", json())), bytesOf(m.value("body", json()))};
            auto response = serve(std::move(request), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
            if (link) {
                link->send({{"op", "response"}, {"id", m.value("id", json())}, {"status", response.status},
                            {"reason", utf8(response.reason.c_str())}, {"headers", headersTo(response.headers)},
                            {"body", base64Of(response.body)}});
            }
        } else if (ev == "navigationStarting") {
            std::wstring uri = wide(optionalText(m.value("url", json())));
            auto starting =
                newNavigationStarting(owner, uri, m.value("userInitiated", json(false)) == json(true), ++navigations);
            navigationStarting.raise(self, starting.args.Get());
            bool cancel = starting.cancelled();
            journal("navigation: " + utf8(uri.c_str()) + (cancel ? " cancelled" : " allowed"));
            if (!cancel) {
                source = uri;
                navigating = true;
            }
            if (link) link->send({{"op", "navigationDecision"}, {"id", m.value("id", json())}, {"cancel", cancel}});
        } else if (ev == "navigationCompleted") {
            navigating = false;
            navigationCompleted.raise(self, newNavigationCompleted(owner, m.value("ok", json(false)) == json(true), navigations,
                                                                   m.value("cancelled", json(false)) == json(true))
                                                .Get());
        } else if (ev == "webMessage") {
            if (!settings.webMessages()) return;
            auto args = newWebMessage(owner, wide(optionalText(m.value("source", json()))), optionalText(m.value("json", json())));
            webMessageReceived.raise(self, args.Get());
        } else if (ev == "newWindow") {
            auto asked = newNewWindowRequested(owner, wide(optionalText(m.value("url", json()))));
            newWindowRequested.raise(self, asked.args.Get());
            journal(std::string("new window: ") + optionalText(m.value("url", json())) +
                    (asked.handled() ? " handled" : " not handled"));
        } else if (ev == "processFailed") {
            auto failure = processFailureOf(m);
            if (!failure) return;
            journal("process failed: " + optionalText(m.value("kind", json())));
            processFailed.raise(self, newProcessFailed(owner, std::move(*failure)).Get());
        } else if (ev == "scriptDialog") {
            journal("script dialog: " + optionalText(m.value("kind", json())) + " shown");
        } else if (ev == "newBrowserVersion") {
            if (onNewVersion) onNewVersion();
        }
    }

    void send(const json& message) {
        if (link) link->send(message);
    }
};

class WebView final : public Object<NotImplemented_ICoreWebView2_19> {
public:
    explicit WebView(std::shared_ptr<View> view)
        : Object({&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3, &IID_ICoreWebView2_4,
                  &IID_ICoreWebView2_5, &IID_ICoreWebView2_6, &IID_ICoreWebView2_7, &IID_ICoreWebView2_8,
                  &IID_ICoreWebView2_9, &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
                  &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
                  &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19}),
          v_(std::move(view)) {}

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        if (HRESULT hr = v_->check("ICoreWebView2::get_Settings"); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = ComPtr<ICoreWebView2Settings>(v_->settings.object).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        if (HRESULT hr = v_->check("ICoreWebView2::get_Source"); FAILED(hr)) return hr;
        if (!uri) return E_POINTER;
        *uri = taskString(v_->source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (HRESULT hr = v_->check("ICoreWebView2::Navigate"); FAILED(hr)) return hr;
        if (!uri || !*uri) return E_INVALIDARG;
        if (!v_->navigated) {
            v_->navigated = true;
            v_->settings.journalSet();
        }
        std::wstring target = uri;
        v_->resumeForNavigation();
        if (bool dialogs = v_->settings.scriptDialogs(); dialogs != v_->scriptDialogs) {
            v_->scriptDialogs = dialogs;
            v_->send({{"op", "scriptDialogs"}, {"value", dialogs}});
        }
        if (v_->link) {
            v_->send({{"op", "navigate"}, {"url", utf8(uri)}});
        } else {
            std::weak_ptr<View> weak = v_;
            v_->owner->post([weak, target] {
                if (auto v = weak.lock(); v && !v->closed) v->navigateHere(target);
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (HRESULT hr = v_->check("ICoreWebView2::Reload"); FAILED(hr)) return hr;
        journal("reload");
        v_->resumeForNavigation();
        if (v_->link) {
            v_->send({{"op", "reload"}});
        } else {
            std::weak_ptr<View> weak = v_;
            v_->owner->post([weak] {
                if (auto v = weak.lock(); v && !v->closed) v->navigateHere(v->source);
            });
        }
        return S_OK;
    }
    // The script runs at the start of every later document, before the page's own scripts; the
    // completion (from the loop) names it by an id.
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (HRESULT hr = v_->check("ICoreWebView2::AddScriptToExecuteOnDocumentCreated"); FAILED(hr)) return hr;
        if (!javaScript) return E_INVALIDARG;
        std::string source = utf8(javaScript);
        v_->send({{"op", "addScript"}, {"source", source}});
        std::wstring id = std::to_wstring(++v_->scripts);
        journal("document script added");
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> keep(handler);
        std::weak_ptr<View> weak = v_;
        v_->owner->post([weak, keep, id] {
            // A web view closed meanwhile lets go of the completion without calling it.
            auto v = weak.lock();
            if (!keep || !v || v->closed) return;
            InHandler inside;
            keep->Invoke(S_OK, id.c_str());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (HRESULT hr = v_->check("ICoreWebView2::PostWebMessageAsJson"); FAILED(hr)) return hr;
        if (!json) return E_INVALIDARG;
        if (!v_->settings.webMessages()) return E_ACCESSDENIED;
        std::string text = utf8(json);
        if (!nlohmann::json::accept(text)) return violation(E_INVALIDARG, "PostWebMessageAsJson with text that is not JSON");
        v_->send({{"op", "postJson"}, {"json", text}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        if (HRESULT hr = v_->check("ICoreWebView2::PostWebMessageAsString"); FAILED(hr)) return hr;
        if (!text) return E_INVALIDARG;
        if (!v_->settings.webMessages()) return E_ACCESSDENIED;
        v_->send({{"op", "postString"}, {"text", utf8(text)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (HRESULT hr = v_->check("ICoreWebView2::AddWebResourceRequestedFilter"); FAILED(hr)) return hr;
        if (!uri) return E_INVALIDARG;
        v_->filters.emplace_back(uri, context);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (HRESULT hr = v_->check("ICoreWebView2::RemoveWebResourceRequestedFilter"); FAILED(hr)) return hr;
        auto before = v_->filters.size();
        std::erase_if(v_->filters, [&](const auto& f) { return uri && f.first == uri && f.second == context; });
        return v_->filters.size() < before ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }

#define STANDIN_EVENT(Name, Member)                                                                           \
    HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* handler, EventRegistrationToken* token) \
        override {                                                                                            \
        if (HRESULT hr = v_->check("ICoreWebView2::add_" #Name); FAILED(hr)) return hr;                       \
        return v_->Member.add(handler, token);                                                                \
    }                                                                                                         \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                          \
        if (HRESULT hr = v_->check("ICoreWebView2::remove_" #Name); FAILED(hr)) return hr;                    \
        return v_->Member.remove(token);                                                                      \
    }
    STANDIN_EVENT(WebResourceRequested, resourceRequested)
    STANDIN_EVENT(NavigationStarting, navigationStarting)
    STANDIN_EVENT(NavigationCompleted, navigationCompleted)
    STANDIN_EVENT(NewWindowRequested, newWindowRequested)
    STANDIN_EVENT(WebMessageReceived, webMessageReceived)
    STANDIN_EVENT(ProcessFailed, processFailed)
#undef STANDIN_EVENT

    HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler* handler) override {
        if (HRESULT hr = v_->check("ICoreWebView2_3::TrySuspend"); FAILED(hr)) return hr;
        if (v_->visible) {
            return violation(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), "ICoreWebView2_3::TrySuspend while the controller is visible");
        }
        ComPtr<ICoreWebView2TrySuspendCompletedHandler> keep(handler);
        std::weak_ptr<View> weak = v_;
        // With the switch, a page in the middle of a navigation when asked is not put to sleep:
        // the runtime may answer "not suspended" (S_OK, false).
        bool navigating = v_->navigating && suspendRefusedWhileNavigating();
        v_->owner->post([weak, keep, navigating] {
            auto v = weak.lock();
            bool refused = v && navigating;
            if (refused) journal("suspend refused: navigating");
            bool ok = v && !v->closed && !v->visible && !refused;
            if (ok) v->suspend();
            InHandler inside;
            if (keep) keep->Invoke(S_OK, ok);
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Resume() override {
        if (HRESULT hr = v_->check("ICoreWebView2_3::Resume"); FAILED(hr)) return hr;
        v_->resume();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL* suspended) override {
        if (HRESULT hr = v_->check("ICoreWebView2_3::get_IsSuspended"); FAILED(hr)) return hr;
        if (!suspended) return E_POINTER;
        *suspended = v_->suspended;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* level) override {
        if (HRESULT hr = v_->check("ICoreWebView2_19::get_MemoryUsageTargetLevel"); FAILED(hr)) return hr;
        if (!level) return E_POINTER;
        *level = v_->memoryTarget;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) override {
        if (HRESULT hr = v_->check("ICoreWebView2_19::put_MemoryUsageTargetLevel"); FAILED(hr)) return hr;
        // A suspended web view keeps its target until it resumes.
        if (!v_->suspended) v_->memoryTarget = level;
        return S_OK;
    }

private:
    std::shared_ptr<View> v_;
};

class Controller final : public Object<NotImplemented_ICoreWebView2Controller2> {
public:
    explicit Controller(std::shared_ptr<View> view)
        : Object({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}), v_(std::move(view)) {
        webView_ = make<WebView>(v_);
        v_->self = webView_.Get();
    }
    ~Controller() override {
        // Losing the last reference closes the web view, as in the runtime.
        if (v_->owner->here()) v_->close();
        v_->self = nullptr;
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller::get_IsVisible"); FAILED(hr)) return hr;
        if (!visible) return E_POINTER;
        *visible = v_->visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller::put_IsVisible"); FAILED(hr)) return hr;
        v_->visible = visible != FALSE;
        // Becoming visible resumes a suspended web view.
        if (v_->visible) v_->resume();
        if (v_->child) ShowWindow(v_->child, v_->visible ? SW_SHOWNA : SW_HIDE);
        v_->send({{"op", "visible"}, {"value", v_->visible}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller::get_Bounds"); FAILED(hr)) return hr;
        if (!bounds) return E_POINTER;
        *bounds = v_->bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller::put_Bounds"); FAILED(hr)) return hr;
        v_->bounds = bounds;
        if (v_->child) {
            MoveWindow(v_->child, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
        }
        // Chromium's viewport is the web view's size, in pixels of the window's DPI.
        UINT dpi = GetDpiForWindow(v_->parent);
        v_->send({{"op", "bounds"}, {"width", std::max(0L, bounds.right - bounds.left)},
                  {"height", std::max(0L, bounds.bottom - bounds.top)}, {"scale", (dpi ? dpi : 96) / 96.0}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller::MoveFocus"); FAILED(hr)) return hr;
        // The runtime's SetFocus fails for a window minimised or disabled (a modal box over it).
        HWND top = GetAncestor(v_->parent, GA_ROOT);
        if (top && (IsIconic(top) || !IsWindowEnabled(top))) return E_INVALIDARG;
        if (v_->child) SetFocus(v_->child);
        journal("focus");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        return v_->check("ICoreWebView2Controller::NotifyParentWindowPositionChanged");
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        if (HRESULT hr = v_->owner->check("ICoreWebView2Controller::Close"); FAILED(hr)) return hr;
        v_->close();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller::get_CoreWebView2"); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = ComPtr<ICoreWebView2>(webView_).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller::get_ParentWindow"); FAILED(hr)) return hr;
        if (!parent) return E_POINTER;
        *parent = v_->parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* color) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller2::get_DefaultBackgroundColor"); FAILED(hr)) return hr;
        if (!color) return E_POINTER;
        *color = v_->background;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
        if (HRESULT hr = v_->check("ICoreWebView2Controller2::put_DefaultBackgroundColor"); FAILED(hr)) return hr;
        // Only opaque or fully transparent backgrounds exist.
        if (color.A != 0 && color.A != 255) return E_INVALIDARG;
        v_->background = color;
        return S_OK;
    }

private:
    std::shared_ptr<View> v_;
    ComPtr<ICoreWebView2> webView_;
};

std::optional<std::string> chromiumAddress() {
    char buffer[256];
    DWORD n = GetEnvironmentVariableA("TOLVERA_TEST_CHROMIUM", buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return std::nullopt;
    return std::string(buffer, n);
}

}  // namespace

HRESULT newController(std::shared_ptr<const Owner> owner, HWND parent, ComPtr<ICoreWebView2Controller>& out,
                      ControllerLinks& links) {
    auto view = std::make_shared<View>();
    view->owner = owner;
    view->parent = parent;
    view->settings = newSettings(owner);
    if (auto address = chromiumAddress()) {
        std::weak_ptr<View> weak = view;
        view->link = Link::open(
            *address, owner,
            [weak](const json& m) {
                if (auto v = weak.lock()) v->onDriver(m);
            },
            [weak] {
                // The driver went away under the page: to the program, the browser process ended.
                if (auto v = weak.lock()) v->endByBrowser(true);
            });
        if (!view->link) {
            journal("link: cannot reach the Chromium driver at " + *address);
            return E_FAIL;
        }
        if (auto ms = unresponsiveIntervalMs()) view->link->send({{"op", "configure"}, {"unresponsiveMs", *ms}});
    }
    view->child = newChildWindow(parent);
    journal(std::string("controller: ") + (view->link ? "linked" : "headless"));
    view->onClosed = std::move(links.onClosed);
    view->onNewVersion = std::move(links.onNewVersion);
    view->onBrowserGone = std::move(links.onBrowserGone);
    std::weak_ptr<View> weak = view;
    links.endByBrowser = [weak] {
        if (auto v = weak.lock()) v->endByBrowser(false);
    };
    out = make<Controller>(view);
    return S_OK;
}

}  // namespace standin
