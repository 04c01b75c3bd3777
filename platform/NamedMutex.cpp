#include "platform/NamedMutex.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zy::platform {

namespace {
constexpr uint32_t kUninitialised = 0;  // a fresh object is zero-filled
constexpr uint32_t kInitialising = 1;   // the first claim; a take-over claims a later odd value
constexpr uint32_t kReady = 2;

void pause_briefly() {
    timespec ts{0, 200 * 1000};
    nanosleep(&ts, nullptr);
}
}  // namespace

struct NamedMutex::Shared {
    std::atomic<uint32_t> state;
    uint32_t reserved;
    pthread_mutex_t mutex;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared state must be lock-free");

std::string NamedMutex::objectName(const std::string& name) {
    return "/" + name + "." + std::to_string(static_cast<unsigned long>(geteuid()));
}

static bool initialise_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

NamedMutex::NamedMutex(const std::string& name) {
    const std::string object = objectName(name);
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Another user could have made the object first; never share a mutex with them.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return;
    }
    // Every creator sizes the object the same; a new object reads as zero (uninitialised).
    if (static_cast<size_t>(st.st_size) < sizeof(Shared) && ftruncate(fd, sizeof(Shared)) != 0) {
        ::close(fd);
        return;
    }
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mem == MAP_FAILED) return;
    auto* shared = static_cast<Shared*>(mem);

    // Exactly one creator initialises the pthread mutex; the others wait until it is ready. A
    // creator that died half-way would leave the state at "initialising" for ever, so a waiter
    // that saw the same claim for about a second takes the initialisation over. Each claim is a
    // new odd value, so that of several waiters timing out together only one re-initialises (a
    // second one would wipe a mutex that the first had already handed out).
    uint32_t seen = kUninitialised;
    int waited = 0;
    for (;;) {
        if (seen == kReady) break;
        if (seen == kUninitialised || waited > 5000) {
            const uint32_t claim = seen == kUninitialised ? kInitialising : (seen + 2) | 1u;
            if (shared->state.compare_exchange_strong(seen, claim, std::memory_order_acq_rel,
                                                      std::memory_order_acquire)) {
                if (!initialise_mutex(&shared->mutex)) {
                    uint32_t mine = claim;
                    shared->state.compare_exchange_strong(mine, kUninitialised);
                    munmap(mem, sizeof(Shared));
                    return;
                }
                seen = claim;
                if (shared->state.compare_exchange_strong(seen, kReady, std::memory_order_acq_rel,
                                                          std::memory_order_acquire))
                    break;
                // Taken over while initialising (this process stalled): wait for the new claim.
            }
            // `seen` now holds the current state.
            waited = 0;
            continue;
        }
        pause_briefly();
        const uint32_t now = shared->state.load(std::memory_order_acquire);
        if (now == seen) {
            ++waited;
        } else {
            seen = now;
            waited = 0;
        }
    }
    shared_ = shared;
}

NamedMutex::~NamedMutex() { close(); }

void NamedMutex::close() {
    if (shared_) {
        munmap(shared_, sizeof(Shared));
        shared_ = nullptr;
    }
}

void NamedMutex::lock() {
    if (!shared_) return;
    int rc = pthread_mutex_lock(&shared_->mutex);
    if (rc == EOWNERDEAD) {
        // The holder died: the mutex is handed over abandoned, as a Windows waiter would get it.
        pthread_mutex_consistent(&shared_->mutex);
    }
}

bool NamedMutex::unlock() {
    if (!shared_) return false;
    return pthread_mutex_unlock(&shared_->mutex) == 0;
}

}  // namespace zy::platform
