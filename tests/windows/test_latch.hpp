#pragma once

// A count-down latch for the Windows tests. MinGW's GCC 12 std::latch waits through libstdc++'s
// generic atomic wait, which on Windows can miss its wake-up: threads stayed asleep after the
// count had reached zero, and a test hung under load. A mutex and a condition variable cannot.

#include <condition_variable>
#include <mutex>

namespace tolvera::wintest {

class Latch {
public:
    explicit Latch(int count) : count_(count) {}

    void countDown() {
        std::lock_guard lock(mu_);
        if (--count_ <= 0) reached_.notify_all();
    }

    void wait() {
        std::unique_lock lock(mu_);
        reached_.wait(lock, [this] { return count_ <= 0; });
    }

    void arriveAndWait() {
        countDown();
        wait();
    }

private:
    std::mutex mu_;
    std::condition_variable reached_;
    int count_;
};

}  // namespace tolvera::wintest
