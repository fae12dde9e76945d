#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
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

// True while the thread sleeps in the kernel (state S in its /proc stat line).
bool asleep(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// The bridges take their read lock through the blocking lock_shared(): a reader arriving there
// while a writer waits must queue behind the writer, not join the readers already in.
TEST(SharedMutex, ABlockingReaderWaitsBehindAWaitingWriter) {
    SharedMutex m;
    m.lock_shared();
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        m.lock();
        writerDone = true;
        m.unlock();
    });
    auto until = Context::withTimeout(Context::background(), 10s);
    bool writerWaiting = false;
    while (!writerWaiting && !until->done()) {
        if (m.try_lock_shared()) {
            m.unlock_shared();
            until->waitFor(1ms);
        } else {
            writerWaiting = true;
        }
    }
    EXPECT_TRUE(writerWaiting) << "the writer was never seen waiting";

    std::atomic<pid_t> readerTid{0};
    std::atomic<bool> readerIn{false}, readerCameAfterWriter{false};
    std::thread reader([&] {
        readerTid = ::gettid();
        m.lock_shared();
        readerCameAfterWriter = writerDone.load();
        readerIn = true;
        m.unlock_shared();
    });
    // Nothing but lock_shared() can put the second reader to sleep: once asleep, it waits there.
    while (!readerIn && !until->done() && !(readerTid != 0 && asleep(readerTid))) until->waitFor(1ms);
    EXPECT_FALSE(readerIn) << "a reader got in through lock_shared() ahead of the waiting writer";
    EXPECT_FALSE(until->done()) << "the second reader was never seen waiting";

    m.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_TRUE(readerIn);
    EXPECT_TRUE(readerCameAfterWriter) << "the reader did not wait for the writer to take and release the lock";
}

}  // namespace
}  // namespace tolvera
