#pragma once

// A stand-in for the web view, for the shell's tests: it records what the shell asks of it and
// lets a test play the page (a message from the page, a failed page process) on the UI thread.

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web_host.hpp"

namespace tolvera::wintest {

// Sent (SendMessage) to StandInRecord::window: lParam points at the page's message (std::string).
inline constexpr UINT kPageMessage = WM_APP + 40;
// Sent to StandInRecord::window: the page's process failed; wParam: the whole web view went.
inline constexpr UINT kPageFailed = WM_APP + 41;
// Sent to StandInRecord::window: the web view could not be created; wParam is the HRESULT.
inline constexpr UINT kCreationFailed = WM_APP + 42;
// Posted by the host to itself when it starts: the web view is there (unless the record holds
// creation back, as a runtime that never completes does).
inline constexpr UINT kCreated = WM_APP + 43;

struct StandInRecord {
    std::mutex mu;
    HWND window = nullptr;  // created on the UI thread when the shell starts the host
    std::thread::id uiThread;
    std::vector<std::string> posts;
    std::vector<std::thread::id> postThreads;
    std::vector<bool> shown;  // every setShown, in order
    int suspends = 0;  // suspends asked for
    int recoveries = 0;  // reloads
    int builds = 0;      // hosts started
    int released = 0;    // hosts released
    int live = 0;        // hosts that exist
    int created = 0;     // creations completed
    bool holdCreation = false;
    int focuses = 0;
    // A recovery that ran inside the web view's own event, where the runtime forbids it.
    bool recoveredInsideEvent = false;
    bool inEvent = false;
    RECT bounds{};
    std::wstring startUrl;
    std::wstring documentScript;  // the latest host's
    COLORREF background = 0;
    win32shell::WebHostEvents events;
    // The UI thread's apartment when the host started and when it went: the web view runtime
    // serves only a single-threaded one.
    bool singleThreadedAtStart = false;
    bool singleThreadedAtEnd = false;

    std::vector<std::string> postsSoFar() {
        std::lock_guard lock(mu);
        return posts;
    }
};

class StandInHost final : public win32shell::WebHost {
public:
    explicit StandInHost(std::shared_ptr<StandInRecord> record) : record_(std::move(record)) {}
    ~StandInHost() override {
        if (window_) DestroyWindow(window_);
        std::lock_guard lock(record_->mu);
        record_->singleThreadedAtEnd = inSingleThreadedApartment();
        --record_->live;
    }

    static bool inSingleThreadedApartment() {
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
    }

    Status start(HWND, const win32shell::WebHostOptions& options, win32shell::WebHostEvents events) override {
        static const ATOM cls = [] {
            WNDCLASSEXW wc{sizeof wc};
            wc.lpfnWndProc = &StandInHost::proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"tolvera.test.standin";
            return RegisterClassExW(&wc);
        }();
        (void)cls;
        window_ = CreateWindowExW(0, L"tolvera.test.standin", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(record_.get()));
        std::lock_guard lock(record_->mu);
        ++record_->builds;
        ++record_->live;
        if (!record_->holdCreation) PostMessageW(window_, kCreated, 0, 0);
        record_->window = window_;
        record_->uiThread = std::this_thread::get_id();
        record_->startUrl = options.startUrl;
        record_->documentScript = options.documentScript;
        record_->background = options.background;
        record_->events = std::move(events);
        record_->singleThreadedAtStart = inSingleThreadedApartment();
        return {};
    }
    void resize(const RECT& client) override {
        std::lock_guard lock(record_->mu);
        record_->bounds = client;
    }
    void parentMoved() override {}
    void focus() override {
        std::lock_guard lock(record_->mu);
        ++record_->focuses;
    }
    void setShown(bool shown) override {
        std::lock_guard lock(record_->mu);
        record_->shown.push_back(shown);
    }
    void suspend() override {
        std::lock_guard lock(record_->mu);
        ++record_->suspends;
    }
    void post(const std::string& json) override {
        std::lock_guard lock(record_->mu);
        record_->posts.push_back(json);
        record_->postThreads.push_back(std::this_thread::get_id());
    }
    void reload() override {
        std::lock_guard lock(record_->mu);
        ++record_->recoveries;
        if (record_->inEvent) record_->recoveredInsideEvent = true;
    }
    void release(std::function<void()> gone) override {
        {
            std::lock_guard lock(record_->mu);
            ++record_->released;
            if (record_->inEvent) record_->recoveredInsideEvent = true;
        }
        gone();
    }

private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* record = reinterpret_cast<StandInRecord*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (record && message == kPageMessage) {
            if (record->events.onMessage) record->events.onMessage(*reinterpret_cast<const std::string*>(lParam));
            return 0;
        }
        if (record && message == kPageFailed) {
            record->inEvent = true;
            if (record->events.onPageFailed) record->events.onPageFailed(wParam != 0);
            record->inEvent = false;
            return 0;
        }
        if (record && message == kCreationFailed) {
            record->inEvent = true;
            if (auto told = record->events.onCreationFailed) told(HRESULT(wParam));
            record->inEvent = false;
            return 0;
        }
        if (record && message == kCreated) {
            if (auto told = record->events.onCreated) told();
            // Counted once the shell has heard it: a test that sees the count sees what the
            // shell did on hearing it (the page's first focus, for one).
            std::lock_guard lock(record->mu);
            ++record->created;
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    std::shared_ptr<StandInRecord> record_;
    HWND window_ = nullptr;
};

}  // namespace tolvera::wintest
