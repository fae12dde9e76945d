// The stand-in's loader exports and its environment: where the apartment, the thread and the
// user-data folder are checked.

#include <objbase.h>

#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <algorithm>
#include <optional>
#include <vector>

#include "platform/win32.hpp"
#include "standin.hpp"

namespace standin {

namespace {

constexpr UINT kRunTask = WM_APP + 1;
constexpr const wchar_t* kLoopClass = L"TolveraStandInWebViewLoop";
// What the stand-in reports as the installed runtime unless TOLVERA_TEST_WEBVIEW2_VERSION says
// otherwise (empty: no runtime installed).
constexpr const wchar_t* kVersion = L"131.0.2903.70";
// How long the browser process takes to end once its last controller has closed.
constexpr UINT kBrowserExitMs = 300;

std::mutex journalMutex;
thread_local int handlerDepth = 0;

std::optional<std::wstring> processVariable(const wchar_t* name) {
    wchar_t buffer[2048];
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name, buffer, DWORD(std::size(buffer)));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n >= std::size(buffer)) return std::nullopt;
    return std::wstring(buffer, n);
}

// A switch: from the file that TOLVERA_TEST_WEBVIEW2_SWITCHES names ("NAME=value" lines, read at
// each use, so a test may change it while the program runs), else from the environment.
std::optional<std::wstring> environmentVariable(const wchar_t* name) {
    if (auto file = processVariable(L"TOLVERA_TEST_WEBVIEW2_SWITCHES"); file && !file->empty()) {
        if (FILE* f = _wfopen(file->c_str(), L"rb")) {
            std::string wanted = tolvera::win::toUtf8(name) + "=";
            char line[2048];
            std::optional<std::wstring> found;
            while (std::fgets(line, sizeof line, f)) {
                std::string text(line);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                if (text.starts_with(wanted)) found = wide(text.substr(wanted.size()));
            }
            std::fclose(f);
            if (found) return found;
        }
    }
    return processVariable(name);
}

// A fault switch "0xHRESULT" (every time) or "0xHRESULT*N" (the next N times from when it was
// set): the result to fail the call with now, if any. Each value counts its own uses.
std::optional<HRESULT> faultNow(const wchar_t* name) {
    static std::mutex mu;
    static std::map<std::wstring, int> used;
    auto value = environmentVariable(name);
    if (!value || value->empty()) return std::nullopt;
    wchar_t* end = nullptr;
    auto code = HRESULT(std::wcstoul(value->c_str(), &end, 16));
    int times = -1;
    if (end && *end == L'*') times = int(std::wcstol(end + 1, nullptr, 10));
    std::lock_guard lock(mu);
    int& n = used[std::wstring(name) + L"=" + *value];
    if (times >= 0 && n >= times) return std::nullopt;
    ++n;
    return code;
}

// "environment" or "controller", optionally "*N": that creation never completes (the next N
// times; its completion handler is kept and never called).
bool hangNow(const std::wstring& stage) {
    static std::mutex mu;
    static std::map<std::wstring, int> used;
    auto value = environmentVariable(L"TOLVERA_TEST_WEBVIEW2_HANG");
    if (!value || !value->starts_with(stage)) return false;
    int times = -1;
    if (auto star = value->find(L'*'); star != std::wstring::npos) times = int(std::wcstol(value->c_str() + star + 1, nullptr, 10));
    std::lock_guard lock(mu);
    int& n = used[*value];
    if (times >= 0 && n >= times) return false;
    ++n;
    return true;
}

// User-data folders that a live browser process holds, by the environment that owns it and the
// options it was made with (or a process of another program, ending at the time given). A new
// environment with other options on a held folder fails with ERROR_INVALID_STATE until that
// process has ended; one with the same options shares the running browser.
struct Holders {
    std::mutex mu;
    std::map<std::wstring, std::vector<std::pair<const void*, std::wstring>>> own;
    std::map<std::wstring, ULONGLONG> foreignUntil;
};
Holders& holders() {
    static Holders h;
    return h;
}
std::wstring folderKey(const std::filesystem::path& folder) {
    std::wstring key = std::filesystem::absolute(folder).lexically_normal().wstring();
    for (auto& c : key) c = wchar_t(std::towlower(c));
    while (key.size() > 3 && (key.back() == L'\\' || key.back() == L'/')) key.pop_back();
    return key;
}
bool folderHeld(const std::wstring& key, const std::wstring& options) {
    auto& h = holders();
    std::lock_guard lock(h.mu);
    if (auto foreign = h.foreignUntil.find(key); foreign != h.foreignUntil.end() && GetTickCount64() < foreign->second) return true;
    auto own = h.own.find(key);
    if (own == h.own.end()) return false;
    return std::any_of(own->second.begin(), own->second.end(), [&](const auto& holder) { return holder.second != options; });
}
void holdFolder(const std::wstring& key, const void* by, const std::wstring& options, bool held) {
    auto& h = holders();
    std::lock_guard lock(h.mu);
    auto& list = h.own[key];
    std::erase_if(list, [&](const auto& holder) { return holder.first == by; });
    if (held) list.emplace_back(by, options);
}

// What of the environment's options decides whether two environments may share a browser process.
std::wstring optionsKey(ICoreWebView2EnvironmentOptions* options) {
    if (!options) return L"|";
    auto text = [](HRESULT hr, LPWSTR value) {
        std::wstring out = SUCCEEDED(hr) && value ? value : L"";
        if (value) CoTaskMemFree(value);
        return out;
    };
    LPWSTR arguments = nullptr, language = nullptr;
    std::wstring key = text(options->get_AdditionalBrowserArguments(&arguments), arguments);
    key += L"|" + text(options->get_Language(&language), language);
    return key;
}
// TOLVERA_TEST_WEBVIEW2_FOLDER_HELD=MS: at the first creation, a browser process of another
// program's environment holds the folder for MS milliseconds more.
void foreignHolderAtFirstCreation(const std::wstring& key) {
    static std::once_flag once;
    auto ms = environmentVariable(L"TOLVERA_TEST_WEBVIEW2_FOLDER_HELD");
    if (!ms || ms->empty()) return;
    std::call_once(once, [&] {
        auto& h = holders();
        std::lock_guard lock(h.mu);
        h.foreignUntil[key] = GetTickCount64() + std::wcstoull(ms->c_str(), nullptr, 10);
    });
}

// The runtime version reported: TOLVERA_TEST_WEBVIEW2_VERSION, else a current one.
std::wstring reportedVersion() { return environmentVariable(L"TOLVERA_TEST_WEBVIEW2_VERSION").value_or(kVersion); }

// The first runtime (by its major version) that has each interface that came after the first
// release, from the SDK's release notes; the stand-in offers an interface only from there.
struct Since {
    const IID* iid;
    unsigned long major;
};
const Since kInterfacesSince[] = {
    {&IID_ICoreWebView2_2, 86},   {&IID_ICoreWebView2_3, 89},   {&IID_ICoreWebView2_4, 90},
    {&IID_ICoreWebView2_5, 90},   {&IID_ICoreWebView2_6, 92},   {&IID_ICoreWebView2_7, 94},
    {&IID_ICoreWebView2_8, 97},   {&IID_ICoreWebView2_9, 99},   {&IID_ICoreWebView2_10, 101},
    {&IID_ICoreWebView2_11, 101}, {&IID_ICoreWebView2_12, 101}, {&IID_ICoreWebView2_13, 103},
    {&IID_ICoreWebView2_14, 104}, {&IID_ICoreWebView2_15, 105}, {&IID_ICoreWebView2_16, 109},
    {&IID_ICoreWebView2_17, 112}, {&IID_ICoreWebView2_18, 113}, {&IID_ICoreWebView2_19, 114},
    {&IID_ICoreWebView2Environment2, 86}, {&IID_ICoreWebView2Environment3, 89},
    {&IID_ICoreWebView2Environment4, 89}, {&IID_ICoreWebView2Environment5, 97},
    {&IID_ICoreWebView2Controller2, 89},  {&IID_ICoreWebView2Settings2, 86},
    {&IID_ICoreWebView2Settings3, 89},    {&IID_ICoreWebView2Settings4, 92},
    {&IID_ICoreWebView2Settings5, 92},    {&IID_ICoreWebView2ProcessFailedEventArgs2, 97},
    {&IID_ICoreWebView2ProcessFailedEventArgs3, 123},
};

// Runs a task of the runtime from the thread's message loop.
void runFromLoop(std::function<void()>& task) {
    // Run all the same, so that a test sees the journal instead of a hang.
    if (InHandler::depth() > 0) {
        violation(E_UNEXPECTED, "a message loop run inside a handler of the runtime (the runtime's own work "
                                "waited in it: a nested loop or modal window there may never return)");
    }
    task();
}

LRESULT CALLBACK loopProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == kRunTask) {
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(l));
        runFromLoop(*task);
        return 0;
    }
    if (message == WM_TIMER) {
        // A task of postAfter: the timer's id is the task.
        KillTimer(window, w);
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(w));
        runFromLoop(*task);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

HMODULE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&loopProc), &module);
    return module;
}

// One message-only window per thread that owns environments; it lives as long as its thread.
HWND loopWindowOfThisThread() {
    static std::mutex mu;
    static std::map<DWORD, HWND> windows;
    std::lock_guard lock(mu);
    HWND& window = windows[GetCurrentThreadId()];
    if (window && IsWindow(window)) return window;
    WNDCLASSW cls{};
    cls.lpfnWndProc = loopProc;
    cls.hInstance = thisModule();
    cls.lpszClassName = kLoopClass;
    RegisterClassW(&cls);  // a second registration fails harmlessly
    window = CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
    return window;
}

// A controller's creation under way watches its parent through a child window of its own: a parent
// destroyed meanwhile ends the creation with E_ABORT from inside DestroyWindow, as documented, so
// that a program quitting a thread can clean up before DestroyWindow returns.
struct PendingController {
    bool done = false;
    std::function<void()> abort;
};
constexpr const wchar_t* kWatchClass = L"TolveraStandInCreationWatch";

LRESULT CALLBACK watchProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* pending = reinterpret_cast<std::shared_ptr<PendingController>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_DESTROY && pending && !(*pending)->done) {
        (*pending)->done = true;
        if (auto abort = std::exchange((*pending)->abort, nullptr)) abort();
    }
    if (message == WM_NCDESTROY && pending) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        delete pending;
    }
    return DefWindowProcW(window, message, w, l);
}

HWND watchParent(HWND parent, std::shared_ptr<PendingController> pending) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSW cls{};
        cls.lpfnWndProc = watchProc;
        cls.hInstance = thisModule();
        cls.lpszClassName = kWatchClass;
        RegisterClassW(&cls);
    });
    HWND window = CreateWindowExW(0, kWatchClass, L"", WS_CHILD, 0, 0, 0, 0, parent, nullptr, thisModule(), nullptr);
    if (window) SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(new std::shared_ptr<PendingController>(std::move(pending))));
    return window;
}

// The apartment rule of environment creation: S_OK in a single-threaded apartment, otherwise the
// HRESULT the real runtime answers. A thread that never entered an apartment counts as such even
// when the process has a multithreaded one it would implicitly belong to.
HRESULT apartmentOfThisThread() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    HRESULT hr = CoGetApartmentType(&type, &qualifier);
    if (hr == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
    if (FAILED(hr)) return hr;
    if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return S_OK;
    if (type == APTTYPE_MTA && qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) return CO_E_NOTINITIALIZED;
    return RPC_E_CHANGED_MODE;
}

// Makes the user-data folder and proves it writable, with the errors the real runtime documents.
HRESULT prepareUserDataFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (!partial.has_relative_path()) continue;  // the root
        auto status = std::filesystem::status(partial, ec);
        if (std::filesystem::exists(status)) {
            if (!std::filesystem::is_directory(status)) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
            continue;
        }
        if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            DWORD error = GetLastError();
            return error == ERROR_ACCESS_DENIED ? E_ACCESSDENIED : HRESULT_FROM_WIN32(error);
        }
    }
    auto probe = folder / L"standin-write-probe.tmp";
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return E_ACCESSDENIED;
    DWORD wrote = 0;
    bool ok = WriteFile(file, "x", 1, &wrote, nullptr) && wrote == 1;
    CloseHandle(file);
    return ok ? S_OK : E_ACCESSDENIED;
}

// The default user-data folder: "<program file>.WebView2" beside the program, as the runtime does.
std::filesystem::path defaultUserDataFolder() {
    wchar_t self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
    return std::filesystem::path(std::wstring(self, n)).wstring() + L".WebView2";
}

class BrowserProcessExited final : public Object<NotImplemented_ICoreWebView2BrowserProcessExitedEventArgs> {
public:
    BrowserProcessExited(std::shared_ptr<const Owner> owner, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind)
        : Object({&IID_ICoreWebView2BrowserProcessExitedEventArgs}), owner_(std::move(owner)), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
        if (HRESULT hr = owner_->check("ICoreWebView2BrowserProcessExitedEventArgs::get_BrowserProcessExitKind"); FAILED(hr))
            return hr;
        if (!kind) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }

private:
    std::shared_ptr<const Owner> owner_;
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
};

// The environment's browser process: it lives from the environment's creation while any
// controller of the environment is open or being made (or none was made yet), and ends (reported
// later, from the loop) once the last one has closed. It holds the user-data folder meanwhile.
struct Browser {
    int controllers = 0;
    bool ended = false;
    // It ended by itself (a crash, or ended from outside): the environment cannot start another,
    // and every controller asked of it fails.
    bool failed = false;
    Handlers<ICoreWebView2BrowserProcessExitedEventHandler> exited;
    std::vector<std::function<void()>> endViews;  // each controller's web view, ended with the process
};

class Environment final : public Object<NotImplemented_ICoreWebView2Environment5> {
public:
    Environment(std::shared_ptr<const Owner> owner, std::wstring folder, std::wstring options)
        : Object({&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2, &IID_ICoreWebView2Environment3,
                  &IID_ICoreWebView2Environment4, &IID_ICoreWebView2Environment5}),
          owner_(std::move(owner)),
          folder_(std::move(folder)),
          options_(std::move(options)) {
        holdFolder(folder_, this, options_, true);
    }
    ~Environment() override {
        // The program let go of every reference: its browser process goes with the last one.
        if (!browser_.ended) {
            holdFolder(folder_, this, options_, false);
            journal("browser process exited");
        }
    }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (HRESULT hr = owner_->check("ICoreWebView2Environment::CreateCoreWebView2Controller"); FAILED(hr)) return hr;
        if (!handler) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        if (browser_.failed) {
            // As documented: the app restarts from a new environment.
            ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(handler);
            owner_->post([keep] {
                journal("controller: failed");
                InHandler inside;
                keep->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
            });
            return S_OK;
        }
        if (browser_.ended) {
            // A new browser process starts for it, and holds the folder again.
            browser_.ended = false;
            holdFolder(folder_, this, options_, true);
        }
        ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(handler);
        auto owner = owner_;
        ComPtr<Environment> self(this);
        ++browser_.controllers;
        if (hangNow(L"controller")) {
            journal("controller: creation hangs");
            hung_.push_back(keep);
            return S_OK;
        }
        auto pending = std::make_shared<PendingController>();
        pending->abort = [keep, self] {
            journal("controller: failed");
            if (self->browser_.controllers > 0) --self->browser_.controllers;
            InHandler inside;
            keep->Invoke(E_ABORT, nullptr);
        };
        HWND watcher = watchParent(parent, pending);
        owner_->post([owner, parent, keep, self, pending, watcher] {
            if (pending->done) return;  // ended with its parent
            pending->done = true;
            pending->abort = nullptr;
            if (IsWindow(watcher)) DestroyWindow(watcher);
            ComPtr<ICoreWebView2Controller> controller;
            // The parent went away while the controller was being made.
            HRESULT hr = !IsWindow(parent) ? E_ABORT : S_OK;
            if (SUCCEEDED(hr)) {
                if (auto fault = faultNow(L"TOLVERA_TEST_WEBVIEW2_FAIL_CONTROLLER")) hr = *fault;
            }
            if (SUCCEEDED(hr) && self->browser_.failed) hr = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            if (SUCCEEDED(hr)) {
                ControllerLinks links{[self] { self->controllerClosed(); }, [self] { self->raiseNewVersion(); },
                                      [self] { self->browserFailed(); }, nullptr};
                hr = newController(owner, parent, controller, links);
                if (SUCCEEDED(hr)) self->browser_.endViews.push_back(std::move(links.endByBrowser));
            } else {
                journal("controller: failed");
            }
            // A controller that failed leaves the browser process running: it ends only once the
            // program lets go of the environment, as one that never made a controller.
            if (FAILED(hr) && self->browser_.controllers > 0) --self->browser_.controllers;
            InHandler inside;
            keep->Invoke(hr, SUCCEEDED(hr) ? controller.Get() : nullptr);
        });
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override {
        if (HRESULT hr = owner_->check("ICoreWebView2Environment::CreateWebResourceResponse"); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = newResponse(owner_, content, status, reason, headers).Detach();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        if (HRESULT hr = owner_->check("ICoreWebView2Environment::get_BrowserVersionString"); FAILED(hr)) return hr;
        if (!version) return E_POINTER;
        *version = taskString(reportedVersion());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                       EventRegistrationToken* token) override {
        if (HRESULT hr = owner_->check("ICoreWebView2Environment5::add_BrowserProcessExited"); FAILED(hr)) return hr;
        return browser_.exited.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override {
        if (HRESULT hr = owner_->check("ICoreWebView2Environment5::remove_BrowserProcessExited"); FAILED(hr)) return hr;
        return browser_.exited.remove(token);
    }

    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                             EventRegistrationToken* token) override {
        if (HRESULT hr = owner_->check("ICoreWebView2Environment::add_NewBrowserVersionAvailable"); FAILED(hr)) return hr;
        return newVersion_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
        if (HRESULT hr = owner_->check("ICoreWebView2Environment::remove_NewBrowserVersionAvailable"); FAILED(hr)) return hr;
        return newVersion_.remove(token);
    }

    // The browser process ended under a web view: the others go with it, the folder is free, and
    // BrowserProcessExited says it failed, from the loop.
    void browserFailed() {
        if (browser_.ended) return;
        browser_.ended = true;
        browser_.failed = true;
        browser_.controllers = 0;
        for (auto& end : std::exchange(browser_.endViews, {})) end();
        holdFolder(folder_, this, options_, false);
        journal("browser process exited");
        ComPtr<Environment> self(this);
        owner_->post([self] {
            self->browser_.exited.raise(static_cast<ICoreWebView2Environment*>(self.Get()),
                                        make<BrowserProcessExited>(self->owner_, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED).Get());
        });
    }

    // A newer runtime was installed (the control link's command): the event comes from the loop.
    void raiseNewVersion() {
        journal("new browser version available");
        newVersion_.raise(static_cast<ICoreWebView2Environment*>(this), static_cast<IUnknown*>(nullptr));
    }

private:
    // The process takes a moment to end after its last controller closed, and its end is
    // reported from the loop, never inside Close: a program that quits without waiting for it
    // is gone before it comes.
    void controllerClosed() {
        if (--browser_.controllers > 0) return;
        ComPtr<Environment> self(this);
        owner_->postAfter(kBrowserExitMs, [self] {
            // A controller made meanwhile started the browser again.
            if (self->browser_.controllers > 0 || self->browser_.ended) return;
            self->browser_.ended = true;
            self->browser_.endViews.clear();
            holdFolder(self->folder_, self.Get(), self->options_, false);
            journal("browser process exited");
            self->browser_.exited.raise(static_cast<ICoreWebView2Environment*>(self.Get()),
                                         make<BrowserProcessExited>(self->owner_, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL).Get());
        });
    }

    std::shared_ptr<const Owner> owner_;
    std::wstring folder_;
    std::wstring options_;
    Browser browser_;
    Handlers<ICoreWebView2NewBrowserVersionAvailableEventHandler> newVersion_;
    // Completions of creations that never complete, kept as the runtime keeps them.
    std::vector<ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>> hung_;
};

// "131.0.2903.70" or "131.0.2903.70 beta": the four numbers; nothing for anything else.
std::optional<std::vector<unsigned long>> versionParts(const wchar_t* text) {
    if (!text) return std::nullopt;
    std::vector<unsigned long> parts;
    const wchar_t* p = text;
    for (;;) {
        if (!std::iswdigit(*p)) return std::nullopt;
        wchar_t* end = nullptr;
        parts.push_back(std::wcstoul(p, &end, 10));
        p = end;
        if (*p != L'.') break;
        ++p;
    }
    if (parts.size() != 4 || (*p && *p != L' ')) return std::nullopt;
    return parts;
}

// The browser process's additional arguments: the options' own, then those of
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, which the runtime appends.
std::string browserArguments(ICoreWebView2EnvironmentOptions* options) {
    std::string arguments;
    LPWSTR own = nullptr;
    if (options && SUCCEEDED(options->get_AdditionalBrowserArguments(&own)) && own) arguments = utf8(own);
    if (own) CoTaskMemFree(own);
    if (auto added = environmentVariable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"); added && !added->empty()) {
        arguments += (arguments.empty() ? "" : " ") + utf8(added->c_str());
    }
    return arguments;
}

}  // namespace

void journal(const std::string& line) {
    auto file = environmentVariable(L"TOLVERA_TEST_WEBVIEW2_LOG");
    if (!file || file->empty()) return;
    std::lock_guard lock(journalMutex);
    if (FILE* f = _wfopen(file->c_str(), L"ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

HRESULT violation(HRESULT hr, const std::string& what) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    journal("violation: " + what + " (" + code + ")");
    return hr;
}

std::string utf8(const wchar_t* text) { return text ? tolvera::win::toUtf8(text) : std::string(); }

std::wstring wide(const std::string& text) { return tolvera::win::toWide(text).value_or(L"\uFFFD"); }

LPWSTR taskString(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
}

Owner::Owner() : thread_(GetCurrentThreadId()), window_(loopWindowOfThisThread()) {}

bool Owner::post(std::function<void()> task) const {
    auto* held = new std::function<void()>(std::move(task));
    if (PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(held))) return true;
    delete held;
    return false;
}

InHandler::InHandler() { ++handlerDepth; }
InHandler::~InHandler() { --handlerDepth; }
int InHandler::depth() { return handlerDepth; }

bool lateForms() { return environmentVariable(L"TOLVERA_TEST_WEBVIEW2_FORMS").value_or(L"") == L"late"; }

std::optional<unsigned long> unresponsiveIntervalMs() {
    auto value = environmentVariable(L"TOLVERA_TEST_WEBVIEW2_UNRESPONSIVE_MS");
    if (!value || value->empty()) return std::nullopt;
    unsigned long ms = std::wcstoul(value->c_str(), nullptr, 10);
    return ms > 0 ? std::optional(ms) : std::nullopt;
}

bool runtimeOffers(REFIID iid) {
    for (const auto& since : kInterfacesSince) {
        if (!IsEqualIID(iid, *since.iid)) continue;
        auto parts = versionParts(reportedVersion().c_str());
        return !parts || (*parts)[0] >= since.major;
    }
    return true;
}

bool suspendRefusedWhileNavigating() {
    return environmentVariable(L"TOLVERA_TEST_WEBVIEW2_SUSPEND").value_or(L"") == L"refused-while-navigating";
}

bool Owner::postAfter(UINT ms, std::function<void()> task) const {
    auto* held = new std::function<void()>(std::move(task));
    if (SetTimer(window_, reinterpret_cast<UINT_PTR>(held), ms, nullptr)) return true;
    delete held;
    return false;
}

HRESULT Owner::check(const char* call) const {
    if (here()) return S_OK;
    return violation(lateForms() ? kUiWrongThread : RPC_E_WRONG_THREAD, std::string(call) + " called from a thread other than the one that created the environment");
}

}  // namespace standin

using namespace standin;

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (HRESULT hr = apartmentOfThisThread(); FAILED(hr)) {
        violation(hr, hr == CO_E_NOTINITIALIZED
                          ? "CreateCoreWebView2EnvironmentWithOptions on a thread that has not entered COM"
                          : "CreateCoreWebView2EnvironmentWithOptions on a thread outside a single-threaded apartment");
        // The late form: the call is taken and its completion says no, at once, since such a
        // thread may have no loop to wait in.
        if (!lateForms() || !handler) return hr;
        InHandler inside;
        handler->Invoke(hr, nullptr);
        return S_OK;
    }
    if (!handler) return E_POINTER;
    if (browserExecutableFolder && *browserExecutableFolder) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // The runtime's override of the folder asked for, as of its additional arguments.
    auto overridden = environmentVariable(L"WEBVIEW2_USER_DATA_FOLDER");
    std::filesystem::path folder = overridden && !overridden->empty() ? std::filesystem::path(*overridden)
                                   : userDataFolder && *userDataFolder ? std::filesystem::path(userDataFolder)
                                                                       : defaultUserDataFolder();
    auto owner = std::make_shared<const Owner>();
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> keep(handler);
    if (hangNow(L"environment")) {
        static std::vector<ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>> hung;
        hung.push_back(keep);
        journal("environment: creation hangs");
        return S_OK;
    }
    auto key = folderKey(folder);
    auto options = optionsKey(environmentOptions);
    std::string arguments = browserArguments(environmentOptions);
    foreignHolderAtFirstCreation(key);
    bool posted = owner->post([owner, keep, folder, key, options, arguments] {
        HRESULT hr = prepareUserDataFolder(folder);
        if (SUCCEEDED(hr) && folderHeld(key, options)) hr = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (SUCCEEDED(hr)) {
            if (auto fault = faultNow(L"TOLVERA_TEST_WEBVIEW2_FAIL_ENVIRONMENT")) hr = *fault;
        }
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
        journal("environment: " + tolvera::win::toUtf8(folder.wstring()) +
                (SUCCEEDED(hr) ? std::string(" ready") : std::string(" refused ") + code));
        if (SUCCEEDED(hr)) journal("browser arguments: " + arguments);
        InHandler inside;
        if (FAILED(hr)) {
            keep->Invoke(hr, nullptr);
            return;
        }
        auto environment = make<Environment>(owner, key, options);
        keep->Invoke(S_OK, environment.Get());
    });
    return posted ? S_OK : E_FAIL;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* versionInfo) {
    if (!versionInfo) return E_POINTER;
    *versionInfo = nullptr;
    std::wstring version = reportedVersion();
    if (version.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *versionInfo = taskString(version);
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
    auto a = versionParts(version1), b = versionParts(version2);
    if (!a || !b || !result) return E_INVALIDARG;
    *result = *a < *b ? -1 : (*a > *b ? 1 : 0);
    return S_OK;
}

}  // extern "C"
