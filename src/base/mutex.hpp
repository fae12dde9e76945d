#pragma once

#include <condition_variable>
#include <mutex>

// What each lock guards is written as an attribute that Clang's -Wthread-safety checks at every
// use; other compilers ignore the attributes.
#if defined(__clang__)
#define TOLVERA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TOLVERA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TOLVERA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TOLVERA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TOLVERA_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TOLVERA_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOLVERA_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOLVERA_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOLVERA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TOLVERA_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TOLVERA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TOLVERA_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TOLVERA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TOLVERA_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TOLVERA_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOLVERA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TOLVERA_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TOLVERA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TOLVERA_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOLVERA_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tolvera {

// std::mutex with the attributes the analysis needs. Waits on a condition take native().
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// Shared holders against one exclusive holder, where a waiting exclusive holder goes first: no
// new shared holder gets in while one waits. (std::shared_mutex on glibc lets readers in ahead of
// a waiting writer, so shared holders that keep overlapping could hold it off for good.)
class CAPABILITY("shared mutex") SharedMutex {
public:
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock l(m_);
        ++writersWaiting_;
        changed_.wait(l, [this] { return !writer_ && readers_ == 0; });
        --writersWaiting_;
        writer_ = true;
    }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        {
            std::lock_guard l(m_);
            writer_ = false;
        }
        changed_.notify_all();
    }
    bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        std::lock_guard l(m_);
        if (writer_ || readers_ > 0) return false;
        writer_ = true;
        return true;
    }
    void lock_shared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock l(m_);
        changed_.wait(l, [this] { return !writer_ && writersWaiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        bool last;
        {
            std::lock_guard l(m_);
            last = --readers_ == 0;
        }
        if (last) changed_.notify_all();
    }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) NO_THREAD_SAFETY_ANALYSIS {
        std::lock_guard l(m_);
        if (writer_ || writersWaiting_ > 0) return false;
        ++readers_;
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    int readers_ = 0;
    int writersWaiting_ = 0;
    bool writer_ = false;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// Holds a Mutex taken by try_lock for its scope; owns() says whether it was free.
class SCOPED_CAPABILITY TryMutexLock {
public:
    explicit TryMutexLock(Mutex& m) TRY_ACQUIRE(true, m) : m_(m), owns_(m.try_lock()) {}
    ~TryMutexLock() RELEASE() {
        if (owns_) m_.unlock();
    }
    TryMutexLock(const TryMutexLock&) = delete;
    TryMutexLock& operator=(const TryMutexLock&) = delete;
    bool owns() const { return owns_; }

private:
    Mutex& m_;
    bool owns_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterLock() RELEASE() { m_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& m_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReaderLock() RELEASE() { m_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_;
};

}  // namespace tolvera
