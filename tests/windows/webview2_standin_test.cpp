// The stand-in web view runtime is as strict as the real one: each rule the runtime enforces is
// broken here by a small caller and refused. Then the real shell, with the stand-in as its web
// view, shows its page through its own request handler and breaks none of them.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <WebView2.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "com_handler.hpp"
#include "web_host.hpp"
#include "webview2_loader.hpp"
#include "webview2_texts.hpp"
#include "win32_shell.hpp"
#include "windows_process_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera::wintest {
namespace {

using namespace std::chrono_literals;
using Microsoft::WRL::ComPtr;
using nlohmann::json;

std::filesystem::path standInPath() { return binaryFolder() / "webview2-standin" / "WebView2Loader.dll"; }

const win32shell::WebView2Loader& standIn() {
    static const win32shell::WebView2Loader loader =
        win32shell::loadWebView2LoaderFile(standInPath()).value_or(win32shell::WebView2Loader{});
    return loader;
}

// Runs the thread's message loop until `done` or `limit`; false on time-out.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() > until) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

enum class Apartment { None, SingleThreaded, MultiThreaded };

// Runs `body` on a new thread in the given apartment and waits for it.
void onThread(Apartment apartment, const std::function<void()>& body) {
    std::thread([&] {
        if (apartment != Apartment::None) {
            CoInitializeEx(nullptr, apartment == Apartment::SingleThreaded ? COINIT_APARTMENTTHREADED
                                                                             : COINIT_MULTITHREADED);
        }
        body();
        if (apartment != Apartment::None) CoUninitialize();
    }).join();
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> violationsIn(const std::filesystem::path& journal) {
    std::vector<std::string> found;
    for (auto& line : linesOf(journal)) {
        if (line.starts_with("violation: ")) found.push_back(line);
    }
    return found;
}

std::string text(LPWSTR s) {
    std::string out = s ? win::toUtf8(s) : std::string();
    if (s) CoTaskMemFree(s);
    return out;
}

// Each test has a journal of its own and no Chromium unless it starts a driver.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(standIn().createEnvironment, nullptr) << "no stand-in at " << utf8(standInPath());
        journal_ = temp_.path() / "journal.log";
        SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_LOG", journal_.c_str());
        SetEnvironmentVariableW(L"TOLVERA_TEST_CHROMIUM", nullptr);
    }
    void TearDown() override { SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_LOG", nullptr); }

    std::vector<std::string> violations() const { return violationsIn(journal_); }

    TempFolder temp_;
    std::filesystem::path journal_;
};

// What a creation ended with, and where.
struct Created {
    bool called = false;
    HRESULT result = E_PENDING;
    DWORD thread = 0;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
};

HRESULT startEnvironment(const std::filesystem::path& folder, Created& created) {
    return standIn().createEnvironment(
        nullptr, folder.c_str(), nullptr,
        win32shell::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [&created](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
                created.called = true;
                created.result = hr;
                created.thread = GetCurrentThreadId();
                created.environment = environment;
                return S_OK;
            })
            .Get());
}

HRESULT startController(ICoreWebView2Environment* environment, HWND parent, Created& created) {
    return environment->CreateCoreWebView2Controller(
        parent, win32shell::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                    [&created](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
                        created.called = true;
                        created.result = hr;
                        created.thread = GetCurrentThreadId();
                        created.controller = controller;
                        return S_OK;
                    })
                    .Get());
}

// A plain top-level window of this thread to hold a web view.
struct ParentWindow {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"stand-in parent", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    ~ParentWindow() {
        if (hwnd) DestroyWindow(hwnd);
    }
};

// An environment and a controller made on the calling thread (an STA), through its loop.
struct WebView {
    ParentWindow parent;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;

    bool make(const std::filesystem::path& folder) {
        Created env, ctl;
        if (FAILED(startEnvironment(folder, env)) || !pumpUntil([&] { return env.called; }) || FAILED(env.result))
            return false;
        environment = env.environment;
        if (FAILED(startController(environment.Get(), parent.hwnd, ctl)) || !pumpUntil([&] { return ctl.called; }) ||
            FAILED(ctl.result))
            return false;
        controller = ctl.controller;
        return SUCCEEDED(controller->get_CoreWebView2(&view)) && view;
    }
};

// The runtime answers a creation outside a single-threaded apartment either from the call or, as
// issue reports show for a multithreaded apartment, through the completion: either form is the
// refusal, and the stand-in gives each in turn.
TEST_F(StandIn, EnvironmentCreationNeedsASingleThreadedApartment) {
    struct Case {
        const char* name;
        Apartment apartment;
        HRESULT expected;
    };
    const Case cases[] = {
        {"no apartment", Apartment::None, CO_E_NOTINITIALIZED},
        {"multithreaded apartment", Apartment::MultiThreaded, RPC_E_CHANGED_MODE},
        {"single-threaded apartment", Apartment::SingleThreaded, S_OK},
    };
    for (const wchar_t* forms : {L"", L"late"}) {
        SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_FORMS", forms);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (*forms ? " (late form)" : ""));
            std::filesystem::remove(journal_);
            HRESULT returned = E_PENDING;
            Created created;
            onThread(c.apartment, [&] {
                returned = startEnvironment(temp_.path() / "profile", created);
                pumpUntil([&] { return created.called; }, FAILED(returned) ? 300ms : 10s);
            });
            if (FAILED(c.expected)) {
                const bool fromTheCall = returned == c.expected && !created.called;
                const bool throughTheCompletion = returned == S_OK && created.called && created.result == c.expected;
                EXPECT_TRUE(fromTheCall || throughTheCompletion)
                    << "returned " << std::hex << returned << ", completion " << created.called << " " << created.result;
                EXPECT_FALSE(created.environment);
                EXPECT_EQ(violations().size(), 1u);
            } else {
                EXPECT_EQ(returned, S_OK);
                EXPECT_TRUE(created.called);
                EXPECT_EQ(created.result, S_OK);
                EXPECT_TRUE(created.environment);
                EXPECT_TRUE(violations().empty());
            }
        }
    }
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_FORMS", nullptr);
}

// The program meets an apartment failure in whichever form the runtime gives it: either way the
// user is told why, with the code, once, and nothing of the web view is left half made.
TEST_F(StandIn, TheProgramTellsAnApartmentFailureInEitherForm) {
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_LOADER", standInPath().c_str());
    for (const wchar_t* forms : {L"", L"late"}) {
        SCOPED_TRACE(*forms ? "late form" : "from the call");
        SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_FORMS", forms);
        std::vector<std::string> told;
        onThread(Apartment::MultiThreaded, [&] {
            ParentWindow parent;
            auto host = win32shell::newWebView2Host();
            win32shell::WebHostEvents events;
            events.onCreationFailed = [&](HRESULT result) { told.push_back(win::hresultText(result)); };
            auto started = host->start(parent.hwnd, {L"https://app.tolvera.invalid/", RGB(0, 0, 0)}, std::move(events));
            if (!started) told.push_back(started.error().text);
            pumpUntil([] { return false; }, 200ms);
            host.reset();
        });
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find("0x80010106"), std::string::npos) << told[0];  // RPC_E_CHANGED_MODE
    }
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_FORMS", nullptr);
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_LOADER", nullptr);
}

// A handler that runs a message loop of its own (a modal window, a wait that pumps) would stay in
// the real runtime's stack for good; the program's handlers leave their work to the loop instead.
TEST_F(StandIn, AHandlerThatRunsAMessageLoopIsAViolation) {
    struct Case {
        const char* name;
        bool pumps;
        std::size_t violations;
    };
    const Case cases[] = {
        {"leaves the controller's creation to the loop", false, 0},
        {"pumps messages until the controller is there", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(journal_);
        onThread(Apartment::SingleThreaded, [&] {
            ParentWindow parent;
            Created ctl;
            bool envDone = false;
            HRESULT hr = standIn().createEnvironment(
                nullptr, (temp_.path() / "profile").c_str(), nullptr,
                win32shell::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                    IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                    [&](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                        envDone = true;
                        if (FAILED(result) || FAILED(startController(environment, parent.hwnd, ctl))) return S_OK;
                        if (c.pumps) pumpUntil([&] { return ctl.called; }, 2s);
                        return S_OK;
                    })
                    .Get());
            ASSERT_EQ(hr, S_OK);
            ASSERT_TRUE(pumpUntil([&] { return envDone && ctl.called; }));
            EXPECT_EQ(ctl.result, S_OK);
            if (ctl.controller) ctl.controller->Close();
        });
        auto found = violations();
        ASSERT_EQ(found.size(), c.violations) << (found.empty() ? "" : found.front());
        if (c.violations) {
            EXPECT_NE(found.front().find("message loop run inside a handler"), std::string::npos) << found.front();
        }
    }
}

TEST_F(StandIn, CompletionsAndEventsComeLaterThroughTheCreatingThreadsLoop) {
    onThread(Apartment::SingleThreaded, [&] {
        const DWORD self = GetCurrentThreadId();
        Created env;
        ASSERT_EQ(startEnvironment(temp_.path() / "profile", env), S_OK);
        EXPECT_FALSE(env.called) << "the environment's completion ran inside the call";
        // Without the loop nothing arrives, however long the caller waits.
        Sleep(200);
        EXPECT_FALSE(env.called);
        ASSERT_TRUE(pumpUntil([&] { return env.called; }));
        EXPECT_EQ(env.thread, self);
        ASSERT_EQ(env.result, S_OK);

        ParentWindow parent;
        Created ctl;
        ASSERT_EQ(startController(env.environment.Get(), parent.hwnd, ctl), S_OK);
        EXPECT_FALSE(ctl.called) << "the controller's completion ran inside the call";
        ASSERT_TRUE(pumpUntil([&] { return ctl.called; }));
        EXPECT_EQ(ctl.thread, self);
        ASSERT_EQ(ctl.result, S_OK);

        ComPtr<ICoreWebView2> view;
        ASSERT_EQ(ctl.controller->get_CoreWebView2(&view), S_OK);
        std::vector<std::pair<std::string, DWORD>> events;
        EventRegistrationToken token;
        view->add_NavigationStarting(win32shell::handler<ICoreWebView2NavigationStartingEventHandler>(
                                         IID_ICoreWebView2NavigationStartingEventHandler,
                                         [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                             LPWSTR uri = nullptr;
                                             args->get_Uri(&uri);
                                             events.emplace_back(text(uri), GetCurrentThreadId());
                                             return S_OK;
                                         })
                                         .Get(),
                                     &token);
        ComPtr<ICoreWebView2_3> view3;
        ASSERT_EQ(view->QueryInterface(IID_ICoreWebView2_3, reinterpret_cast<void**>(view3.GetAddressOf())), S_OK);
        ASSERT_EQ(view->Navigate(L"https://app.tolvera.invalid/"), S_OK);
        ASSERT_EQ(ctl.controller->put_IsVisible(FALSE), S_OK);
        bool suspended = false;
        ASSERT_EQ(view3->TrySuspend(win32shell::handler<ICoreWebView2TrySuspendCompletedHandler>(
                                        IID_ICoreWebView2TrySuspendCompletedHandler,
                                        [&](HRESULT, BOOL ok) {
                                            suspended = ok;
                                            return S_OK;
                                        })
                                        .Get()),
                  S_OK);
        EXPECT_TRUE(events.empty()) << "NavigationStarting was raised inside Navigate";
        EXPECT_FALSE(suspended) << "TrySuspend completed inside the call";
        ASSERT_TRUE(pumpUntil([&] { return !events.empty() && suspended; }));
        EXPECT_EQ(events.front(), std::make_pair(std::string("https://app.tolvera.invalid/"), self));
        ctl.controller->Close();
    });
    EXPECT_TRUE(violations().empty());
}

// The browser process ends once the last controller of its environment has closed; the program
// hears of it later, from its own loop, never inside Close.
TEST_F(StandIn, TheBrowserProcessExitsAfterTheLastControllerClosesAndIsReportedThroughTheLoop) {
    onThread(Apartment::SingleThreaded, [&] {
        WebView first;
        ASSERT_TRUE(first.make(temp_.path() / "profile"));
        for (const IID* iid : {&IID_ICoreWebView2Environment2, &IID_ICoreWebView2Environment3,
                               &IID_ICoreWebView2Environment4, &IID_ICoreWebView2Environment5}) {
            ComPtr<IUnknown> got;
            ASSERT_EQ(first.environment->QueryInterface(*iid, reinterpret_cast<void**>(got.GetAddressOf())), S_OK);
            // Each interface extends the one before, so all are the environment itself.
            EXPECT_EQ(static_cast<void*>(got.Get()), static_cast<void*>(first.environment.Get()));
        }
        ComPtr<ICoreWebView2Environment5> environment5;
        ASSERT_EQ(first.environment->QueryInterface(IID_ICoreWebView2Environment5,
                                                    reinterpret_cast<void**>(environment5.GetAddressOf())),
                  S_OK);

        ParentWindow secondParent;
        Created second;
        ASSERT_EQ(startController(first.environment.Get(), secondParent.hwnd, second), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return second.called; }));
        ASSERT_EQ(second.result, S_OK);

        std::vector<std::pair<COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND, DWORD>> exits;
        EventRegistrationToken token;
        ASSERT_EQ(environment5->add_BrowserProcessExited(
                      win32shell::handler<ICoreWebView2BrowserProcessExitedEventHandler>(
                          IID_ICoreWebView2BrowserProcessExitedEventHandler,
                          [&](ICoreWebView2Environment* sender, ICoreWebView2BrowserProcessExitedEventArgs* args) {
                              EXPECT_EQ(sender, first.environment.Get());
                              auto kind = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
                              EXPECT_EQ(args->get_BrowserProcessExitKind(&kind), S_OK);
                              exits.emplace_back(kind, GetCurrentThreadId());
                              return S_OK;
                          })
                          .Get(),
                      &token),
                  S_OK);

        ASSERT_EQ(first.controller->Close(), S_OK);
        // The other controller still holds the browser process.
        EXPECT_FALSE(pumpUntil([&] { return !exits.empty(); }, 300ms));
        ASSERT_EQ(second.controller->Close(), S_OK);
        EXPECT_TRUE(exits.empty()) << "BrowserProcessExited was raised inside Close";
        ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
        EXPECT_EQ(exits, (std::vector{std::make_pair(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL, GetCurrentThreadId())}));
        EXPECT_EQ(environment5->remove_BrowserProcessExited(token), S_OK);
    });
    EXPECT_TRUE(violations().empty());
}

TEST_F(StandIn, CallsFromAnotherThreadAreRefused) {
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        ComPtr<ICoreWebView2Settings> settings;
        ASSERT_EQ(w.view->get_Settings(&settings), S_OK);

        struct Call {
            const char* name;
            std::function<HRESULT()> call;
        };
        EventRegistrationToken token;
        auto onMessage = win32shell::handler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) { return S_OK; });
        const std::vector<Call> calls = {
            {"put_IsVisible", [&] { return w.controller->put_IsVisible(FALSE); }},
            {"put_Bounds", [&] { return w.controller->put_Bounds(RECT{0, 0, 10, 10}); }},
            {"Close", [&] { return w.controller->Close(); }},
            {"Navigate", [&] { return w.view->Navigate(L"https://app.tolvera.invalid/"); }},
            {"PostWebMessageAsJson", [&] { return w.view->PostWebMessageAsJson(L"{}"); }},
            {"add_WebMessageReceived", [&] { return w.view->add_WebMessageReceived(onMessage.Get(), &token); }},
            {"put_IsWebMessageEnabled", [&] { return settings->put_IsWebMessageEnabled(FALSE); }},
            {"CreateWebResourceResponse",
             [&] {
                 ComPtr<ICoreWebView2WebResourceResponse> response;
                 return w.environment->CreateWebResourceResponse(nullptr, 200, L"OK", L"", &response);
             }},
        };
        const wchar_t* forms[] = {L"", L"late"};
        for (const wchar_t* form : forms) {
            SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_FORMS", form);
            for (const auto& c : calls) {
                SCOPED_TRACE(std::string(c.name) + (*form ? " (late form)" : ""));
                HRESULT got = S_OK;
                // Even a thread in the same kind of apartment is another thread.
                onThread(Apartment::SingleThreaded, [&] { got = c.call(); });
                // The documentation names RPC_E_WRONG_THREAD; the runtime has been seen to answer
                // UI_E_WRONG_THREAD: either is the refusal.
                EXPECT_TRUE(got == RPC_E_WRONG_THREAD || got == HRESULT(0x802A000CL)) << std::hex << got;
            }
        }
        SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_FORMS", nullptr);
        EXPECT_EQ(violations().size(), calls.size() * std::size(forms));
        // Nothing of it took effect: the web view is still open and visible.
        BOOL visible = FALSE;
        EXPECT_EQ(w.controller->get_IsVisible(&visible), S_OK);
        EXPECT_TRUE(visible);
        w.controller->Close();
    });
}

TEST_F(StandIn, TheUserDataFolderMustBeCreatable) {
    temp_.write("taken", "a file where the folder goes");
    struct Case {
        const char* name;
        std::filesystem::path folder;
        HRESULT expected;
    };
    const Case cases[] = {
        {"a file in the way", temp_.path() / "taken", HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)},
        {"a file in the way of a parent", temp_.path() / "taken" / "profile", HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)},
        {"a new nested folder", temp_.path() / "a" / "b" / "profile", S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onThread(Apartment::SingleThreaded, [&] {
            Created created;
            // The folder is checked by the runtime after the call: the answer is the completion's.
            ASSERT_EQ(startEnvironment(c.folder, created), S_OK);
            ASSERT_TRUE(pumpUntil([&] { return created.called; }));
            EXPECT_EQ(created.result, c.expected);
            EXPECT_EQ(bool(created.environment), SUCCEEDED(c.expected));
        });
        if (SUCCEEDED(c.expected)) {
            EXPECT_TRUE(std::filesystem::is_directory(c.folder));
        }
    }
}

// WEBVIEW2_USER_DATA_FOLDER takes the place of the folder the program asked for.
TEST_F(StandIn, TheUserDataFolderOverrideOfTheEnvironmentWins) {
    const auto asked = temp_.path() / "asked", instead = temp_.path() / "instead";
    SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", instead.c_str());
    onThread(Apartment::SingleThreaded, [&] {
        Created created;
        ASSERT_EQ(startEnvironment(asked, created), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return created.called; }));
        EXPECT_EQ(created.result, S_OK);
    });
    SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(instead));
    EXPECT_FALSE(std::filesystem::exists(asked));
}

TEST_F(StandIn, TrySuspendNeedsAnInvisibleControllerAndAClosedControllerRefusesCalls) {
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        ComPtr<ICoreWebView2_3> view3;
        ASSERT_EQ(w.view->QueryInterface(IID_ICoreWebView2_3, reinterpret_cast<void**>(view3.GetAddressOf())), S_OK);
        int completions = 0;
        auto done = win32shell::handler<ICoreWebView2TrySuspendCompletedHandler>(IID_ICoreWebView2TrySuspendCompletedHandler,
                                                                        [&](HRESULT, BOOL) {
                                                                            ++completions;
                                                                            return S_OK;
                                                                        });
        EXPECT_EQ(view3->TrySuspend(done.Get()), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
        pumpUntil([] { return false; }, 100ms);
        EXPECT_EQ(completions, 0) << "a refused TrySuspend completes nothing";
        EXPECT_EQ(violations().size(), 1u);

        ASSERT_EQ(w.controller->Close(), S_OK);
        EventRegistrationToken token;
        auto onFailed = win32shell::handler<ICoreWebView2ProcessFailedEventHandler>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) { return S_OK; });
        BOOL visible = TRUE;
        ComPtr<ICoreWebView2> view;
        const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
            {"put_IsVisible", [&] { return w.controller->put_IsVisible(FALSE); }},
            {"get_IsVisible", [&] { return w.controller->get_IsVisible(&visible); }},
            {"MoveFocus", [&] { return w.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC); }},
            {"get_CoreWebView2", [&] { return w.controller->get_CoreWebView2(&view); }},
            {"Navigate", [&] { return w.view->Navigate(L"https://app.tolvera.invalid/"); }},
            {"PostWebMessageAsJson", [&] { return w.view->PostWebMessageAsJson(L"{}"); }},
            {"add_ProcessFailed", [&] { return w.view->add_ProcessFailed(onFailed.Get(), &token); }},
            {"TrySuspend", [&] { return view3->TrySuspend(done.Get()); }},
        };
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            EXPECT_EQ(call(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
        }
        EXPECT_EQ(violations().size(), 1u + calls.size());
    });
}

TEST_F(StandIn, AnInvisibleControllerSuspendsAndShowingItResumes) {
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        ComPtr<ICoreWebView2_3> view3;
        ASSERT_EQ(w.view->QueryInterface(IID_ICoreWebView2_3, reinterpret_cast<void**>(view3.GetAddressOf())), S_OK);
        ASSERT_EQ(w.controller->put_IsVisible(FALSE), S_OK);
        std::optional<std::pair<HRESULT, BOOL>> result;
        ASSERT_EQ(view3->TrySuspend(win32shell::handler<ICoreWebView2TrySuspendCompletedHandler>(
                                        IID_ICoreWebView2TrySuspendCompletedHandler,
                                        [&](HRESULT hr, BOOL ok) {
                                            result.emplace(hr, ok);
                                            return S_OK;
                                        })
                                        .Get()),
                  S_OK);
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, std::make_pair(S_OK, TRUE));
        BOOL suspended = FALSE;
        EXPECT_EQ(view3->get_IsSuspended(&suspended), S_OK);
        EXPECT_TRUE(suspended);
        ASSERT_EQ(w.controller->put_IsVisible(TRUE), S_OK);
        EXPECT_EQ(view3->get_IsSuspended(&suspended), S_OK);
        EXPECT_FALSE(suspended);
        w.controller->Close();
    });
    EXPECT_TRUE(violations().empty());
}

// As the runtime does: a navigation wakes a suspended web view, and one under way keeps it awake.
TEST_F(StandIn, NavigatingResumesASuspendedViewAndTrySuspendDuringANavigationDoesNotSuspend) {
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_SUSPEND", L"refused-while-navigating");
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        ComPtr<ICoreWebView2_3> view3;
        ASSERT_EQ(w.view->QueryInterface(IID_ICoreWebView2_3, reinterpret_cast<void**>(view3.GetAddressOf())), S_OK);
        bool completed = false;
        EventRegistrationToken token{};
        w.view->add_NavigationCompleted(win32shell::handler<ICoreWebView2NavigationCompletedEventHandler>(
                                            IID_ICoreWebView2NavigationCompletedEventHandler,
                                            [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                                                completed = true;
                                                return S_OK;
                                            })
                                            .Get(),
                                        &token);
        ASSERT_EQ(w.controller->put_IsVisible(FALSE), S_OK);
        auto trySuspend = [&] {
            std::optional<BOOL> ok;
            EXPECT_EQ(view3->TrySuspend(win32shell::handler<ICoreWebView2TrySuspendCompletedHandler>(
                                            IID_ICoreWebView2TrySuspendCompletedHandler,
                                            [&](HRESULT hr, BOOL suspended) {
                                                EXPECT_EQ(hr, S_OK);
                                                ok = suspended;
                                                return S_OK;
                                            })
                                            .Get()),
                      S_OK);
            EXPECT_TRUE(pumpUntil([&] { return ok.has_value(); }));
            return ok.value_or(-1);
        };
        ASSERT_EQ(trySuspend(), TRUE);
        BOOL suspended = FALSE;
        for (bool reload : {false, true}) {
            SCOPED_TRACE(reload ? "Reload" : "Navigate");
            completed = false;
            ASSERT_EQ(reload ? w.view->Reload() : w.view->Navigate(L"https://app.tolvera.invalid/"), S_OK);
            EXPECT_EQ(view3->get_IsSuspended(&suspended), S_OK);
            EXPECT_FALSE(suspended);
            EXPECT_EQ(trySuspend(), FALSE);
            ASSERT_TRUE(pumpUntil([&] { return completed; }));
            EXPECT_EQ(trySuspend(), TRUE);
        }
        auto lines = linesOf(journal_);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "suspend refused: navigating"), 2);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "resumed"), 2);
        w.controller->Close();
    });
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_SUSPEND", nullptr);
    EXPECT_TRUE(violations().empty());
}

// The Chromium driver's side of the web view link, played by the test: it accepts the stand-in's
// connection and trades lines of JSON with it.
class FakeDriver {
public:
    FakeDriver() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        int size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        reader_ = std::thread([this] {
            // Polled, so that the destructor can stop it: under Wine, closing a socket from
            // another thread does not wake a blocked accept or recv.
            auto readable = [this](SOCKET s) {
                for (;;) {
                    if (stop_) return false;
                    fd_set set;
                    FD_ZERO(&set);
                    FD_SET(s, &set);
                    timeval tick{0, 50 * 1000};
                    int ready = select(0, &set, nullptr, nullptr, &tick);
                    if (ready < 0) return false;
                    if (ready > 0) return true;
                }
            };
            if (!readable(listener_)) return;
            SOCKET s = accept(listener_, nullptr, nullptr);
            {
                std::lock_guard lock(mu_);
                peer_ = s;
            }
            std::string pending;
            char buffer[4096];
            int n = 0;
            while (s != INVALID_SOCKET && readable(s) && (n = recv(s, buffer, sizeof buffer, 0)) > 0) {
                pending.append(buffer, size_t(n));
                for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
                    std::lock_guard lock(mu_);
                    lines_.push_back(json::parse(pending.substr(0, eol), nullptr, false));
                    pending.erase(0, eol + 1);
                }
            }
            std::lock_guard lock(mu_);
            ended_ = true;
        });
    }
    ~FakeDriver() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        closesocket(listener_);
        hangUp();
    }
    std::wstring address() const { return L"127.0.0.1:" + std::to_wstring(port_); }

    // Sends once the stand-in's connection has been accepted.
    void send(const json& message) {
        std::string line = message.dump() + "\n";
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mu_);
                if (peer_ != INVALID_SOCKET) {
                    ::send(peer_, line.data(), int(line.size()), 0);
                    return;
                }
            }
            Sleep(10);
        }
        ADD_FAILURE() << "the stand-in never connected";
    }
    void hangUp() {
        std::lock_guard lock(mu_);
        if (peer_ != INVALID_SOCKET) {
            shutdown(peer_, SD_BOTH);
            closesocket(peer_);
            peer_ = INVALID_SOCKET;
        }
    }
    // The next message from the stand-in, pumping the calling thread's loop meanwhile (the
    // stand-in answers from there).
    std::optional<json> next(std::chrono::milliseconds limit = 10s) {
        std::optional<json> got;
        pumpUntil(
            [&] {
                std::lock_guard lock(mu_);
                if (lines_.empty()) return false;
                got = std::move(lines_.front());
                lines_.pop_front();
                return true;
            },
            limit);
        return got;
    }

private:
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread reader_;
    std::mutex mu_;
    std::deque<json> lines_;
    bool ended_ = false;
    std::atomic<bool> stop_{false};
};

std::string base64(std::string_view bytes) {
    return base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST_F(StandIn, TheWebViewLinkCarriesExactlyWhatTheProgramAnswers) {
    FakeDriver driver;
    SetEnvironmentVariableW(L"TOLVERA_TEST_CHROMIUM", driver.address().c_str());
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        EventRegistrationToken token;
        // The program's handler: a body with a NUL byte in it, its own status, reason and headers.
        const std::string body("<p>\0ok</p>", 10);
        std::vector<std::string> asked;
        w.view->AddWebResourceRequestedFilter(L"https://app.tolvera.invalid/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        w.view->add_WebResourceRequested(
            win32shell::handler<ICoreWebView2WebResourceRequestedEventHandler>(
                IID_ICoreWebView2WebResourceRequestedEventHandler,
                [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                    ComPtr<ICoreWebView2WebResourceRequest> request;
                    args->get_Request(&request);
                    LPWSTR uri = nullptr, method = nullptr, accept = nullptr;
                    request->get_Uri(&uri);
                    request->get_Method(&method);
                    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
                    request->get_Headers(&headers);
                    headers->GetHeader(L"accept", &accept);
                    asked.push_back(text(method) + " " + text(uri) + " " + text(accept));
                    ComPtr<IStream> stream;
                    stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), UINT(body.size())));
                    ComPtr<ICoreWebView2WebResourceResponse> response;
                    w.environment->CreateWebResourceResponse(stream.Get(), 418, L"Teapot",
                                                             L"Content-Type: text/html\r\nContent-Security-Policy: "
                                                             L"default-src 'self'\r\nX-Twice: 1\r\nX-Twice: 2",
                                                             &response);
                    args->put_Response(response.Get());
                    return S_OK;
                })
                .Get(),
            &token);

        ASSERT_EQ(w.view->Navigate(L"https://app.tolvera.invalid/"), S_OK);
        EXPECT_EQ(driver.next(), json({{"op", "navigate"}, {"url", "https://app.tolvera.invalid/"}}));

        // Only requests the program filtered reach its handler; the rest fail as network errors.
        driver.send({{"ev", "request"}, {"id", 7}, {"method", "GET"}, {"url", "https://app.tolvera.invalid/index.html"},
                     {"headers", json::array({json::array({"Accept", "text/html"})})}, {"body", ""}});
        auto response = driver.next();
        ASSERT_TRUE(response);
        EXPECT_EQ(*response, json({{"op", "response"}, {"id", 7}, {"status", 418}, {"reason", "Teapot"},
                                   {"headers", json::array({json::array({"Content-Type", "text/html"}),
                                                            json::array({"Content-Security-Policy", "default-src 'self'"}),
                                                            json::array({"X-Twice", "1"}), json::array({"X-Twice", "2"})})},
                                   {"body", base64(body)}}));
        EXPECT_EQ(asked, std::vector<std::string>{"GET https://app.tolvera.invalid/index.html text/html"});
        driver.send({{"ev", "request"}, {"id", 8}, {"method", "GET"}, {"url", "https://elsewhere.invalid/x.js"},
                     {"headers", json::array()}, {"body", ""}});
        response = driver.next();
        ASSERT_TRUE(response);
        EXPECT_EQ((*response)["id"], 8);
        EXPECT_EQ((*response)["status"], 0);
        EXPECT_EQ(asked.size(), 1u);
        w.controller->Close();
        EXPECT_EQ(driver.next(), json({{"op", "close"}}));
    });
    EXPECT_TRUE(violations().empty()) << violations().front();
}

TEST_F(StandIn, TheWebViewLinkRaisesThePagesEventsAndCarriesTheProgramsMessages) {
    FakeDriver driver;
    SetEnvironmentVariableW(L"TOLVERA_TEST_CHROMIUM", driver.address().c_str());
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        std::vector<std::string> seen;
        EventRegistrationToken token;
        w.view->add_NavigationStarting(win32shell::handler<ICoreWebView2NavigationStartingEventHandler>(
                                           IID_ICoreWebView2NavigationStartingEventHandler,
                                           [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                               LPWSTR uri = nullptr;
                                               args->get_Uri(&uri);
                                               std::string u = text(uri);
                                               if (!u.starts_with("https://app.tolvera.invalid/")) args->put_Cancel(TRUE);
                                               return S_OK;
                                           })
                                           .Get(),
                                       &token);
        w.view->add_WebMessageReceived(win32shell::handler<ICoreWebView2WebMessageReceivedEventHandler>(
                                           IID_ICoreWebView2WebMessageReceivedEventHandler,
                                           [&](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                               LPWSTR source = nullptr, json = nullptr;
                                               args->get_Source(&source);
                                               args->get_WebMessageAsJson(&json);
                                               seen.push_back("message " + text(source) + " " + text(json) +
                                                              (sender == w.view.Get() ? "" : " (wrong sender)"));
                                               return S_OK;
                                           })
                                           .Get(),
                                       &token);
        w.view->add_NewWindowRequested(win32shell::handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                           IID_ICoreWebView2NewWindowRequestedEventHandler,
                                           [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                               LPWSTR uri = nullptr;
                                               args->get_Uri(&uri);
                                               seen.push_back("new window " + text(uri));
                                               args->put_Handled(TRUE);
                                               return S_OK;
                                           })
                                           .Get(),
                                       &token);
        w.view->add_ProcessFailed(win32shell::handler<ICoreWebView2ProcessFailedEventHandler>(
                                      IID_ICoreWebView2ProcessFailedEventHandler,
                                      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                          COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                          args->get_ProcessFailedKind(&kind);
                                          seen.push_back("failed " + std::to_string(int(kind)));
                                          return S_OK;
                                      })
                                      .Get(),
                                  &token);

        struct Decision {
            const char* url;
            bool cancel;
        };
        for (auto [url, cancel] : {Decision{"https://app.tolvera.invalid/#x", false}, Decision{"https://example.com/", true}}) {
            driver.send({{"ev", "navigationStarting"}, {"id", 3}, {"url", url}, {"userInitiated", true}});
            EXPECT_EQ(driver.next(), json({{"op", "navigationDecision"}, {"id", 3}, {"cancel", cancel}})) << url;
        }

        driver.send({{"ev", "webMessage"}, {"source", "https://app.tolvera.invalid/"}, {"json", "{\"id\":\"a1\",\"x\":[1]}"}});
        driver.send({{"ev", "newWindow"}, {"url", "https://example.com/help"}});
        driver.send({{"ev", "processFailed"}, {"kind", "renderProcessExited"}});
        driver.send({{"ev", "processFailed"}, {"kind", "renderProcessUnresponsive"}});
        ASSERT_TRUE(pumpUntil([&] { return seen.size() == 4; })) << seen.size();
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "message https://app.tolvera.invalid/ {\"id\":\"a1\",\"x\":[1]}",
                            "new window https://example.com/help",
                            "failed " + std::to_string(int(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)),
                            "failed " + std::to_string(int(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)),
                        }));

        // The program's side: messages, visibility and reload go to the page as they were made.
        ASSERT_EQ(w.view->PostWebMessageAsJson(L"{\"id\":\"a1\",\"result\":\"한\"}"), S_OK);
        EXPECT_EQ(driver.next(), json({{"op", "postJson"}, {"json", "{\"id\":\"a1\",\"result\":\"한\"}"}}));
        ASSERT_EQ(w.view->PostWebMessageAsString(L"plain"), S_OK);
        EXPECT_EQ(driver.next(), json({{"op", "postString"}, {"text", "plain"}}));
        EXPECT_EQ(w.view->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);
        ASSERT_EQ(w.controller->put_IsVisible(FALSE), S_OK);
        EXPECT_EQ(driver.next(), json({{"op", "visible"}, {"value", false}}));
        ASSERT_EQ(w.view->Reload(), S_OK);
        EXPECT_EQ(driver.next(), json({{"op", "reload"}}));

        // Messages stop when the page may not send them.
        ComPtr<ICoreWebView2Settings> settings;
        w.view->get_Settings(&settings);
        settings->put_IsWebMessageEnabled(FALSE);
        EXPECT_EQ(w.view->PostWebMessageAsJson(L"{}"), E_ACCESSDENIED);
        driver.send({{"ev", "webMessage"}, {"source", "https://app.tolvera.invalid/"}, {"json", "1"}});
        // The driver going away is the browser process ending, to the program.
        driver.hangUp();
        ASSERT_TRUE(pumpUntil([&] { return seen.size() == 5; }));
        EXPECT_EQ(seen.back(), "failed " + std::to_string(int(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)));
        w.controller->Close();
    });
    // Only the JSON that was not JSON broke a rule.
    EXPECT_EQ(violations().size(), 1u);
}

// The browser process ending under a web view is the web view's end: ProcessFailed says so, the
// environment reports the end as a failure by itself, every later call is refused as the runtime
// refuses it, and only a new environment makes web views again.
TEST_F(StandIn, ABrowserProcessThatEndsClosesItsWebViewAndOnlyANewEnvironmentServesAgain) {
    FakeDriver driver;
    SetEnvironmentVariableW(L"TOLVERA_TEST_CHROMIUM", driver.address().c_str());
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        std::vector<std::string> seen;
        EventRegistrationToken token;
        w.view->add_ProcessFailed(win32shell::handler<ICoreWebView2ProcessFailedEventHandler>(
                                      IID_ICoreWebView2ProcessFailedEventHandler,
                                      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                          COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                          args->get_ProcessFailedKind(&kind);
                                          seen.push_back("failed " + std::to_string(int(kind)));
                                          return S_OK;
                                      })
                                      .Get(),
                                  &token);
        ComPtr<ICoreWebView2Environment5> environment5;
        ASSERT_EQ(w.environment->QueryInterface(IID_ICoreWebView2Environment5,
                                                reinterpret_cast<void**>(environment5.GetAddressOf())),
                  S_OK);
        environment5->add_BrowserProcessExited(
            win32shell::handler<ICoreWebView2BrowserProcessExitedEventHandler>(
                IID_ICoreWebView2BrowserProcessExitedEventHandler,
                [&](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs* args) {
                    auto kind = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL;
                    args->get_BrowserProcessExitKind(&kind);
                    seen.push_back("exited " + std::to_string(int(kind)));
                    return S_OK;
                })
                .Get(),
            &token);

        driver.hangUp();
        ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; })) << seen.size();
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "failed " + std::to_string(int(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)),
                            "exited " + std::to_string(int(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED)),
                        }));
        BOOL visible = FALSE;
        EXPECT_EQ(w.view->Navigate(L"https://app.tolvera.invalid/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
        EXPECT_EQ(w.controller->get_IsVisible(&visible), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
        EXPECT_EQ(w.controller->Close(), S_OK);

        ParentWindow parent;
        Created again;
        ASSERT_EQ(startController(w.environment.Get(), parent.hwnd, again), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return again.called; }));
        EXPECT_EQ(again.result, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    });
    // A new environment on the folder the ended process held: made, and it makes web views.
    SetEnvironmentVariableW(L"TOLVERA_TEST_CHROMIUM", nullptr);
    onThread(Apartment::SingleThreaded, [&] {
        WebView fresh;
        EXPECT_TRUE(fresh.make(temp_.path() / "profile"));
    });
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// A controller that fails leaves its browser process running until the environment goes: the
// exit that comes is that of the controller made after it.
TEST_F(StandIn, AFailedControllerLeavesTheBrowserProcessRunning) {
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_FAIL_CONTROLLER", L"0x8007139F*1");
    onThread(Apartment::SingleThreaded, [&] {
        Created env;
        ASSERT_EQ(startEnvironment(temp_.path() / "profile", env), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return env.called; }));
        ASSERT_EQ(env.result, S_OK);
        ComPtr<ICoreWebView2Environment5> environment5;
        ASSERT_EQ(env.environment->QueryInterface(IID_ICoreWebView2Environment5,
                                                  reinterpret_cast<void**>(environment5.GetAddressOf())),
                  S_OK);
        int exits = 0;
        bool closed = false, exitAfterClose = false;
        EventRegistrationToken token;
        environment5->add_BrowserProcessExited(
            win32shell::handler<ICoreWebView2BrowserProcessExitedEventHandler>(
                IID_ICoreWebView2BrowserProcessExitedEventHandler,
                [&](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
                    ++exits;
                    exitAfterClose = closed;
                    return S_OK;
                })
                .Get(),
            &token);
        ParentWindow parent;
        Created failed, made;
        ASSERT_EQ(startController(env.environment.Get(), parent.hwnd, failed), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return failed.called; }));
        EXPECT_EQ(failed.result, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
        ASSERT_EQ(startController(env.environment.Get(), parent.hwnd, made), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return made.called; }));
        ASSERT_EQ(made.result, S_OK);
        ASSERT_EQ(made.controller->Close(), S_OK);
        closed = true;
        ASSERT_TRUE(pumpUntil([&] { return exitAfterClose; }));
        EXPECT_EQ(exits, 1);
    });
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_FAIL_CONTROLLER", nullptr);
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// A suspended web view's page is frozen in Chromium and thawed when it resumes; the link carries
// the interval a test set for unresponsive reports; a runtime of an older version lacks the
// interfaces that came after it.
TEST_F(StandIn, SuspendingFreezesThePageAndAnOlderRuntimeLacksLaterInterfaces) {
    FakeDriver driver;
    SetEnvironmentVariableW(L"TOLVERA_TEST_CHROMIUM", driver.address().c_str());
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_UNRESPONSIVE_MS", L"700");
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_VERSION", L"97.0.1072.54");
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        EXPECT_EQ(driver.next(), json({{"op", "configure"}, {"unresponsiveMs", 700}}));
        ComPtr<ICoreWebView2_3> view3;
        ASSERT_EQ(w.view->QueryInterface(IID_ICoreWebView2_3, reinterpret_cast<void**>(view3.GetAddressOf())), S_OK);
        ASSERT_EQ(w.controller->put_IsVisible(FALSE), S_OK);
        EXPECT_EQ(driver.next(), json({{"op", "visible"}, {"value", false}}));
        bool suspended = false;
        view3->TrySuspend(win32shell::handler<ICoreWebView2TrySuspendCompletedHandler>(
                              IID_ICoreWebView2TrySuspendCompletedHandler,
                              [&](HRESULT, BOOL ok) {
                                  suspended = ok;
                                  return S_OK;
                              })
                              .Get());
        EXPECT_EQ(driver.next(), json({{"op", "frozen"}, {"value", true}}));
        EXPECT_TRUE(suspended);
        ASSERT_EQ(view3->Resume(), S_OK);
        EXPECT_EQ(driver.next(), json({{"op", "frozen"}, {"value", false}}));

        struct Offer {
            const char* name;
            ComPtr<IUnknown> from;
            const IID* iid;
            HRESULT expected;
        };
        const Offer offers[] = {
            {"ICoreWebView2Environment5", w.environment, &IID_ICoreWebView2Environment5, S_OK},
            {"ICoreWebView2_8", w.view, &IID_ICoreWebView2_8, S_OK},
            {"ICoreWebView2_9", w.view, &IID_ICoreWebView2_9, E_NOINTERFACE},
            {"ICoreWebView2_19", w.view, &IID_ICoreWebView2_19, E_NOINTERFACE},
        };
        for (const auto& o : offers) {
            SCOPED_TRACE(o.name);
            ComPtr<IUnknown> got;
            EXPECT_EQ(o.from->QueryInterface(*o.iid, reinterpret_cast<void**>(got.GetAddressOf())), o.expected);
        }
        // The failed process's account: the second form, not the third.
        std::vector<HRESULT> forms;
        EventRegistrationToken token;
        w.view->add_ProcessFailed(win32shell::handler<ICoreWebView2ProcessFailedEventHandler>(
                                      IID_ICoreWebView2ProcessFailedEventHandler,
                                      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                          ComPtr<IUnknown> got;
                                          forms.push_back(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2,
                                                                               reinterpret_cast<void**>(got.GetAddressOf())));
                                          got.Reset();
                                          forms.push_back(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs3,
                                                                               reinterpret_cast<void**>(got.GetAddressOf())));
                                          return S_OK;
                                      })
                                      .Get(),
                                  &token);
        driver.send({{"ev", "processFailed"}, {"kind", "renderProcessExited"}});
        ASSERT_TRUE(pumpUntil([&] { return forms.size() == 2; }));
        EXPECT_EQ(forms, (std::vector<HRESULT>{S_OK, E_NOINTERFACE}));
        w.controller->Close();
    });
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_UNRESPONSIVE_MS", nullptr);
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_VERSION", nullptr);
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// Smaller rules of the runtime a program may lean on: a navigation it asked for is the user's and,
// cancelled, completes as cancelled, a document script's completion never comes after Close, and focus cannot move into a
// minimised window.
TEST_F(StandIn, ACancelledNavigationALateScriptCompletionAndFocusWhileMinimisedAnswerAsTheRuntimes) {
    onThread(Apartment::SingleThreaded, [&] {
        WebView w;
        ASSERT_TRUE(w.make(temp_.path() / "profile"));
        EventRegistrationToken token;
        BOOL userInitiated = FALSE;
        w.view->add_NavigationStarting(win32shell::handler<ICoreWebView2NavigationStartingEventHandler>(
                                           IID_ICoreWebView2NavigationStartingEventHandler,
                                           [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                               args->get_IsUserInitiated(&userInitiated);
                                               args->put_Cancel(TRUE);
                                               return S_OK;
                                           })
                                           .Get(),
                                       &token);
        std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> status;
        w.view->add_NavigationCompleted(win32shell::handler<ICoreWebView2NavigationCompletedEventHandler>(
                                            IID_ICoreWebView2NavigationCompletedEventHandler,
                                            [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                                                COREWEBVIEW2_WEB_ERROR_STATUS s{};
                                                args->get_WebErrorStatus(&s);
                                                status = s;
                                                return S_OK;
                                            })
                                            .Get(),
                                        &token);
        ASSERT_EQ(w.view->Navigate(L"https://example.com/"), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return status.has_value(); }));
        EXPECT_EQ(*status, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        EXPECT_TRUE(userInitiated) << "Navigate counts as the user's";

        ShowWindow(w.parent.hwnd, SW_MINIMIZE);
        EXPECT_EQ(w.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC), E_INVALIDARG);
        ShowWindow(w.parent.hwnd, SW_RESTORE);
        EXPECT_EQ(w.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC), S_OK);

        bool completed = false;
        ASSERT_EQ(w.view->AddScriptToExecuteOnDocumentCreated(
                      L"window.x = 1;", win32shell::handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                                            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                            [&](HRESULT, LPCWSTR) {
                                                completed = true;
                                                return S_OK;
                                            })
                                            .Get()),
                  S_OK);
        ASSERT_EQ(w.controller->Close(), S_OK);
        // Whatever the loop held before a later completion has run by the time that one comes.
        Created later;
        ASSERT_EQ(startEnvironment(temp_.path() / "profile", later), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return later.called; }));
        EXPECT_FALSE(completed);
    });
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

// A parent destroyed while its controller is being made ends the creation with E_ABORT before
// DestroyWindow returns, once.
TEST_F(StandIn, AParentDestroyedDuringCreationEndsItInsideDestroyWindow) {
    onThread(Apartment::SingleThreaded, [&] {
        Created env;
        ASSERT_EQ(startEnvironment(temp_.path() / "profile", env), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return env.called; }));
        ASSERT_EQ(env.result, S_OK);
        HWND parent = CreateWindowExW(0, L"STATIC", L"goes", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        std::vector<HRESULT> results;
        ASSERT_EQ(env.environment->CreateCoreWebView2Controller(
                      parent, win32shell::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                  IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  [&](HRESULT hr, ICoreWebView2Controller*) {
                                      results.push_back(hr);
                                      return S_OK;
                                  })
                                  .Get()),
                  S_OK);
        DestroyWindow(parent);
        EXPECT_EQ(results, std::vector<HRESULT>{E_ABORT});
        // What the loop held for that creation has run by the time a later completion comes.
        Created later;
        ASSERT_EQ(startEnvironment(temp_.path() / "other", later), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return later.called; }));
        EXPECT_EQ(results, std::vector<HRESULT>{E_ABORT});
    });
    EXPECT_EQ(violations(), std::vector<std::string>{});
}

TEST_F(StandIn, TheLoaderExportsAnswerAsTheRuntimesDo) {
    LPWSTR version = nullptr;
    ASSERT_EQ(standIn().availableVersion(nullptr, &version), S_OK);
    int order = 0;
    EXPECT_EQ(standIn().compareVersions(version, win32shell::kMinimumRuntimeVersion, &order), S_OK);
    EXPECT_EQ(order, 1);
    CoTaskMemFree(version);
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        HRESULT hr;
        int order;
    };
    const Case cases[] = {
        {L"97.0.1072.54", L"97.0.1072.54", S_OK, 0},
        {L"97.0.1072.9", L"97.0.1072.54", S_OK, -1},
        {L"100.0.0.0 beta", L"99.9.9.9", S_OK, 1},
        {L"97.0.1072", L"97.0.1072.54", E_INVALIDARG, 0},
        {L"", L"1.0.0.0", E_INVALIDARG, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(win::toUtf8(c.a));
        int got = 0;
        EXPECT_EQ(standIn().compareVersions(c.a, c.b, &got), c.hr);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(got, c.order);
        }
    }
}

// The real shell with the stand-in as its web view: the window comes up, the page is asked of
// the program's own handler, and no rule of the runtime is broken on the way.
TEST(StandInShell, TheShellShowsItsPageThroughItsOwnHandlerBreakingNoRule) {
    TempFolder temp;
    auto journal = temp.path() / "journal.log", log = temp.path() / "harness.log";
    std::wstring id = L"tolvera.test.standin." + std::to_wstring(GetCurrentProcessId());
    auto harness = Process::start(binaryFolder() / "shell_harness.exe", {L"webview2", log.wstring(), id},
                                  {.env = {{L"TOLVERA_TEST_WEBVIEW2_LOADER", standInPath().wstring()},
                                           {L"TOLVERA_TEST_WEBVIEW2_LOG", journal.wstring()},
                                           {L"TOLVERA_TEST_CHROMIUM", L""}},
                                   .log = temp.path() / "harness.err"});
    ASSERT_TRUE(harness);
    const std::string served = "request: GET https://app.tolvera.invalid/ -> 200 OK";
    auto hasLine = [](const std::filesystem::path& file, const std::string& line) {
        auto lines = linesOf(file);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (hasLine(journal, served) || !violationsIn(journal).empty() || harness->wait(50ms)) break;
    }
    std::ifstream errors(temp.path() / "harness.err");
    std::string errorText((std::istreambuf_iterator<char>(errors)), {});
    EXPECT_EQ(violationsIn(journal), std::vector<std::string>{}) << "standard error: " << errorText;
    ASSERT_TRUE(hasLine(journal, served)) << "standard error: " << errorText;
    EXPECT_TRUE(hasLine(log, "started"));

    // The page's lock-down, as the web view had it at its first navigation: every setting the
    // program puts, with the value the program ships with.
    struct Setting {
        const char* name;
        bool value;
        bool onlyWithNdebug;  // a build without NDEBUG (a debug build) leaves it at the runtime's default
    };
    const Setting lockDown[] = {
        {"AreDevToolsEnabled", false, true},
        {"AreBrowserAcceleratorKeysEnabled", false, true},
        {"AreDefaultContextMenusEnabled", false, false},
        // A script's alert would be a modal box the player cannot place.
        {"AreDefaultScriptDialogsEnabled", false, false},
        {"IsStatusBarEnabled", false, false},
        {"IsZoomControlEnabled", false, false},
        {"IsPinchZoomEnabled", false, false},
        {"IsWebMessageEnabled", true, false},
        {"AreHostObjectsAllowed", false, false},
        {"IsPasswordAutosaveEnabled", false, false},
        {"IsGeneralAutofillEnabled", false, false},
    };
    std::set<std::string> expected, set;
    for (const auto& s : lockDown) {
#ifndef NDEBUG
        if (s.onlyWithNdebug) continue;
#endif
        expected.insert(std::string("setting: ") + s.name + (s.value ? " true" : " false"));
    }
    for (const auto& line : linesOf(journal)) {
        if (line.starts_with("setting: ")) set.insert(line);
    }
    EXPECT_EQ(set, expected);

    // Quit from the tray menu: the web view is closed on the way out.
    std::pair<DWORD, HWND> host{harness->pid(), nullptr};
    EnumWindows(
        [](HWND h, LPARAM out) -> BOOL {
            auto* found = reinterpret_cast<std::pair<DWORD, HWND>*>(out);
            wchar_t cls[64];
            GetClassNameW(h, cls, 64);
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            if (pid == found->first && std::wstring_view(cls).starts_with(L"tolvera.instance:")) found->second = h;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&host));
    ASSERT_NE(host.second, nullptr);
    PostMessageW(host.second, WM_COMMAND, win32shell::trayCommand(TrayItem::Quit), 0);
    EXPECT_EQ(harness->wait(20s), 0u);
    EXPECT_TRUE(hasLine(journal, "closed"));
    // The program stayed until the runtime reported its browser process gone (which frees the
    // user-data folder); the report comes only through the program's own loop.
    EXPECT_TRUE(hasLine(journal, "browser process exited"));
    EXPECT_EQ(violationsIn(journal), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvera::wintest
