#pragma once
// The library's mutexes: in-process and recursive. What they guard (whether the library is
// started, the message buffers) is private to each process, so nothing is shared with another
// process: a mutex shared by every process of the user would let one process stall the others.
#include <pthread.h>

namespace zy::platform {

class RecursiveMutex {
public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Waits without time-out; a thread that holds the mutex takes it again.
    void lock();
    // Takes it only when free or held by this thread already.
    bool tryLock();
    // True when released; false when this thread did not hold it.
    bool unlock();

private:
    pthread_mutex_t mutex_;
};

// Scoped acquisition: each acquisition is matched by exactly one release.
class ScopedLock {
public:
    explicit ScopedLock(RecursiveMutex& mutex) : mutex_(&mutex) { mutex_->lock(); }
    ~ScopedLock() { release(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Releases early and answers what the release answers (false once released).
    bool release() {
        RecursiveMutex* m = mutex_;
        mutex_ = nullptr;
        return m ? m->unlock() : false;
    }

private:
    RecursiveMutex* mutex_;
};

}  // namespace zy::platform
