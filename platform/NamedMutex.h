#pragma once
// A mutex shared by every process of the same user, found by name: a recursive, robust,
// process-shared pthread mutex in a POSIX shared-memory object.
#include <string>

namespace zy::platform {

class NamedMutex {
public:
    // Opens or creates the mutex. On failure the handle stays null and every use is a no-op.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool valid() const { return shared_ != nullptr; }

    // Waits without time-out. A mutex whose holder died is recovered and taken.
    void lock();
    // True when the mutex was released; false without a handle or when this thread did not hold it.
    bool unlock();

    // Closes the handle; later uses do nothing.
    void close();

    // The shared-memory object name used for `name`: "/" + name + "." + uid.
    static std::string objectName(const std::string& name);

    struct Shared;

private:
    Shared* shared_ = nullptr;
};

// Scoped acquisition; does nothing when the mutex is null or has no handle.
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex* mutex) : mutex_(mutex) {
        if (mutex_) mutex_->lock();
    }
    ~NamedMutexLock() { release(); }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;

    // Releases early and yields the result of the release (false without a handle).
    bool release() {
        NamedMutex* m = mutex_;
        mutex_ = nullptr;
        return m ? m->unlock() : false;
    }

private:
    NamedMutex* mutex_;
};

}  // namespace zy::platform
