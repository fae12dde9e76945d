/*
 * Hands closures from other threads to the one whose id is stored, through a queue under a mutex.
 * Work that finds itself already on that thread can run inline, ahead of what is still queued.
 */
#include "ui_queue.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolvera {

UiQueue::UiQueue(std::function<void()> wake, std::chrono::milliseconds waitBound)
    : wake_(std::move(wake)), waitBound_(waitBound), uiThread_(std::this_thread::get_id()) {}

void UiQueue::claimUiThread() { uiThread_ = std::this_thread::get_id(); }

bool UiQueue::onUiThread() const { return std::this_thread::get_id() == uiThread_.load(); }

void UiQueue::post(std::function<void()> fn) {
    {
        MutexLock lock(mu_);
        queue_.push_back(std::move(fn));
    }
    // Called after the lock is released, so a wake that re-enters the queue cannot deadlock.
    if (wake_) wake_();
}

void UiQueue::runOrPost(std::function<void()> fn) {
    if (onUiThread()) {
        fn();
    } else {
        post(std::move(fn));
    }
}

bool UiQueue::postAndWait(std::function<void()> fn) {
    if (onUiThread()) {
        fn();
        return true;
    }
    // Shared with the queued work: a caller that gave up must not leave it a dangling wait.
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    post([fn = std::move(fn), done] {
        fn();
        std::lock_guard lock(done->mu);
        done->finished = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mu);
    // After a timeout fn may still run later, so whatever it captures by reference must outlive
    // this call.
    return done->cv.wait_for(lock, waitBound_, [&] { return done->finished; });
}

void UiQueue::runQueued() {
    std::deque<std::function<void()>> work;
    {
        MutexLock lock(mu_);
        // Swapping the queue out lets the work post more without deadlock or disturbing this
        // iteration.
        work.swap(queue_);
    }
    for (auto& fn : work) fn();
}

}  // namespace tolvera
