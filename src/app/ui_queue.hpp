#pragma once

// Work handed to the shell's UI thread from any thread. Each shell gives the queue a way to wake
// its loop (a posted window message, an idle source); the loop then calls runQueued().

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.hpp"

namespace tolvera {

// How long a caller off the UI thread waits for its work to run: once the loop has ended nobody
// will run it any more.
inline constexpr std::chrono::milliseconds kUiWaitBound{5'000};

class UiQueue {
public:
    // `wake` may be called from any thread, once for each piece of work queued.
    explicit UiQueue(std::function<void()> wake, std::chrono::milliseconds waitBound = kUiWaitBound);
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // The calling thread is the UI thread from now on (until then, the one that made the queue).
    void claimUiThread();
    bool onUiThread() const;

    // Queued in order with other work, even on the UI thread.
    void post(std::function<void()> fn) EXCLUDES(mu_);
    // At once on the UI thread, else queued.
    void runOrPost(std::function<void()> fn) EXCLUDES(mu_);
    // Runs `fn` on the UI thread and returns once it has run (false: not within the bound; it
    // stays queued). At once on the UI thread.
    bool postAndWait(std::function<void()> fn) EXCLUDES(mu_);

    // On the UI thread: runs what was queued before the call. Work queued meanwhile waits for its
    // own wake.
    void runQueued() EXCLUDES(mu_);

private:
    std::function<void()> wake_;
    std::chrono::milliseconds waitBound_;
    std::atomic<std::thread::id> uiThread_;
    Mutex mu_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
};

}  // namespace tolvera
