#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenButNotParent) {
    auto root = Context::background();
    auto child = Context::withCancel(root);
    auto grandchild = Context::withTimeout(child, 1h);
    auto sibling = Context::withCancel(root);

    child->cancel();
    EXPECT_TRUE(child->done());
    EXPECT_TRUE(grandchild->done());
    EXPECT_FALSE(root->done());
    EXPECT_FALSE(sibling->done());

    root->cancel();
    EXPECT_TRUE(sibling->done());
    // A child made from an ended parent starts ended.
    EXPECT_TRUE(Context::withCancel(root)->done());
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
    auto root = Context::background();
    auto parent = Context::withTimeout(root, 50ms);
    auto child = Context::withTimeout(parent, 1h);
    ASSERT_TRUE(child->deadline());
    EXPECT_EQ(*child->deadline(), *parent->deadline());
    EXPECT_TRUE(child->waitFor(10s));  // ends by the inherited deadline, not after 10 s
    EXPECT_TRUE(child->done());
    EXPECT_FALSE(root->done());
}

TEST(Context, WaitForReturnsFalseWhenTimeComesFirst) {
    auto ctx = Context::background();
    EXPECT_FALSE(ctx->waitFor(1ms));
    EXPECT_FALSE(ctx->done());
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
    auto root = Context::background();
    auto ctx = Context::withCancel(root);
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        root->cancel();
    });
    EXPECT_TRUE(ctx->waitFor(1h));
    t.join();
}

TEST(Context, WaitForConditionSeesNotify) {
    auto ctx = Context::background();
    std::atomic<bool> ready{false};
    std::thread t([&] {
        ready = true;
        ctx->notify();
    });
    // Both orders of the threads must work: if the flag is set before the wait begins, the
    // condition already holds; otherwise notify() has to make the waiter look again. The hour
    // keeps a timeout from hiding a lost wake-up.
    EXPECT_TRUE(ctx->waitFor(1h, [&] { return ready.load(); }));
    t.join();
    ctx->cancel();
    EXPECT_FALSE(ctx->waitFor(1h, [] { return false; }));
}

TEST(Context, HooksRunOnceOnCancelAndNotAfterReset) {
    auto ctx = Context::background();
    int fired = 0, dropped = 0;
    auto hook = ctx->onCancel([&] { ++fired; });
    auto gone = ctx->onCancel([&] { ++dropped; });
    // Resetting the handle unregisters its hook, so the cancel below must leave dropped at 0.
    gone.reset();
    ctx->cancel();
    ctx->cancel();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(dropped, 0);
    // Registered after the end: runs at once.
    auto late = ctx->onCancel([&] { ++fired; });
    EXPECT_EQ(fired, 2);
}

// Work under a guarded context ends on every way out, an early return included; its parent lives on.
TEST(CancelOnExit, EndsTheContextOnEveryWayOut) {
    auto root = Context::background();
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "early return" : "to the end");
        ContextPtr seen;
        auto work = [&] {
            const CancelOnExit guard(Context::withTimeout(root, 1h));
            seen = guard.ctx;
            if (early) return;
            EXPECT_FALSE(seen->done());
        };
        work();
        EXPECT_TRUE(seen->done());
        EXPECT_FALSE(root->done());
    }
}

TEST(Ticker, HoldsAtMostOneMissedTick) {
    auto ctx = Context::background();
    // Boundaries lie at 10, 20, 30 and 40 ms after start. Three have passed, but just one tick is
    // held, so the second wait lasts until 40 ms, about 5 ms from now; the check for 4 ms leaves
    // some slack.
    auto start = Context::Clock::now() - 35ms;  // three and a half periods already passed
    Ticker ticker(10ms, start);
    auto before = Context::Clock::now();
    EXPECT_TRUE(ticker.wait(*ctx));  // the held tick fires at once
    EXPECT_TRUE(ticker.wait(*ctx));  // the next one waits for the next boundary
    EXPECT_GE(Context::Clock::now() - before, 4ms);
    ctx->cancel();
    EXPECT_FALSE(ticker.wait(*ctx));
}

}  // namespace
}  // namespace tolvera
