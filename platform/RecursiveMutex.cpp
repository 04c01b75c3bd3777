#include "platform/RecursiveMutex.h"

#include <cstdlib>

namespace zy::platform {

RecursiveMutex::RecursiveMutex() {
    pthread_mutexattr_t attr;
    // Error checking comes with the recursive type: an unlock by another thread answers EPERM.
    if (pthread_mutexattr_init(&attr) != 0 || pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutex_init(&mutex_, &attr) != 0)
        std::abort();
    pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() { pthread_mutex_destroy(&mutex_); }

void RecursiveMutex::lock() { pthread_mutex_lock(&mutex_); }

bool RecursiveMutex::tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

bool RecursiveMutex::unlock() { return pthread_mutex_unlock(&mutex_) == 0; }

}  // namespace zy::platform
