/*
 * Checks the queue that carries work from any thread to the UI thread. Posting stores a piece of
 * work and calls the wake function given to the constructor; the loop answers by calling
 * runQueued() on its own thread. The constructing thread counts as the UI thread until another
 * claims that role. The tests play the loop themselves and use Waker to count wakes or wait for
 * one.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/ui_queue.hpp"

namespace tolvera {
namespace {

// Counts the queue's wake-ups, as a loop's pending message would, and lets a test wait for one.
struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    int wakes = 0;

    void wake() {
        std::lock_guard lock(mu);
        ++wakes;
        cv.notify_all();
    }
    void waitFor(int count) {
        std::unique_lock lock(mu);
        // The count is kept, so a wake that came before this call still ends the wait.
        cv.wait(lock, [&] { return wakes >= count; });
    }
    int count() {
        std::lock_guard lock(mu);
        return wakes;
    }
};

TEST(UiQueue, RunsWorkFromOtherThreadsOnTheUiThreadInOrder) {
    Waker waker;
    UiQueue queue([&] { waker.wake(); });
    std::string ran;
    std::thread::id ranOn;
    std::thread other([&] {
        // The work writes to plain variables without a lock. That holds because it runs later on
        // the test's own thread, after the poster has been joined.
        for (char c : std::string("abc")) queue.post([&, c] { ran += c, ranOn = std::this_thread::get_id(); });
    });
    other.join();
    EXPECT_EQ(waker.count(), 3);
    EXPECT_EQ(ran, "");  // nothing runs before the loop asks
    queue.runQueued();
    EXPECT_EQ(ran, "abc");
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    queue.runQueued();  // each piece runs once
    EXPECT_EQ(ran, "abc");
}

TEST(UiQueue, WorkQueuedWhileTheQueueRunsWaitsForItsOwnWake) {
    Waker waker;
    UiQueue queue([&] { waker.wake(); });
    std::string ran;
    queue.post([&] {
        ran += 'a';
        // This piece is added while "a" runs, so it misses the current round: the first
        // runQueued() gives "ab", and its own wake, the third, stands for the second round.
        queue.post([&] { ran += 'c'; });
    });
    queue.post([&] { ran += 'b'; });
    queue.runQueued();
    EXPECT_EQ(ran, "ab");
    EXPECT_EQ(waker.count(), 3);
    queue.runQueued();
    EXPECT_EQ(ran, "abc");
}

TEST(UiQueue, OnTheUiThreadPostQueuesWhileRunOrPostAndWaitRunAtOnce) {
    Waker waker;
    UiQueue queue([&] { waker.wake(); });
    std::string ran;
    queue.post([&] { ran += 'p'; });
    queue.runOrPost([&] { ran += 'r'; });
    // Waiting for the queue here would block the very thread that has to empty it, so the work
    // runs directly. It overtakes 'p', which was posted first, and causes no wake.
    EXPECT_TRUE(queue.postAndWait([&] { ran += 'w'; }));
    EXPECT_EQ(ran, "rw");
    EXPECT_EQ(waker.count(), 1);
    queue.runQueued();
    EXPECT_EQ(ran, "rwp");
}

TEST(UiQueue, TheUiThreadIsTheOneThatClaimedIt) {
    Waker waker;
    UiQueue queue([&] { waker.wake(); });
    bool ran = false;
    std::thread loop([&] {
        // Claiming takes the role away from the thread that built the queue.
        queue.claimUiThread();
        queue.runOrPost([&] { ran = true; });
    });
    loop.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(queue.onUiThread());
    queue.runOrPost([] {});  // from here it is another thread now: queued
    EXPECT_EQ(waker.count(), 1);
}

TEST(UiQueue, AWaitReturnsOnceTheUiThreadHasRunTheWork) {
    Waker waker;
    UiQueue queue([&] { waker.wake(); });
    bool ran = false, answered = false;
    std::thread caller([&] { answered = queue.postAndWait([&] { ran = true; }); });
    // The wake shows that the work is already queued. Without this wait, runQueued() could find
    // nothing and the caller would be left waiting.
    waker.waitFor(1);
    queue.runQueued();
    caller.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(answered);
}

TEST(UiQueue, AWaitGivesUpAfterTheBoundOnceNoLoopRuns) {
    // The loop has ended: the wake reaches nobody.
    UiQueue queue([] {}, std::chrono::milliseconds(20));
    bool ran = false, answered = true;
    std::thread caller([&] { answered = queue.postAndWait([&] { ran = true; }); });
    caller.join();
    // False means the work had not run in time, not that it was withdrawn, so whatever it refers
    // to must outlive the wait.
    EXPECT_FALSE(answered);
    EXPECT_FALSE(ran);
    // Still queued: running it late is harmless, with nobody waiting for it.
    queue.runQueued();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolvera
