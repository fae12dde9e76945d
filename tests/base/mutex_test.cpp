#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.hpp"
#include "base/mutex.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;

// A waiting exclusive holder keeps new shared holders out, so shared holders that keep overlapping
// (two busy bridges) cannot hold it off for good.
TEST(SharedMutex, AWaitingWriterGoesBeforeNewReaders) {
    SharedMutex m;
    m.lock_shared();  // a reader in the middle of its work
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        m.lock();
        wrote = true;
        m.unlock();
    });
    bool readersHeldOff = false;
    auto until = Context::withTimeout(Context::background(), 10s);
    while (!until->done()) {
        if (!m.try_lock_shared()) {
            readersHeldOff = true;
            break;
        }
        m.unlock_shared();
        until->waitFor(1ms);
    }
    EXPECT_TRUE(readersHeldOff) << "a new reader got in ahead of the waiting writer";
    EXPECT_FALSE(wrote);
    m.unlock_shared();
    writer.join();
    EXPECT_TRUE(wrote);
    ASSERT_TRUE(m.try_lock_shared());
    EXPECT_FALSE(m.try_lock());
    m.unlock_shared();
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock_shared());
    m.unlock();
}

}  // namespace
}  // namespace tolvera
