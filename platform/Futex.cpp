/*
 * Thin wrappers over the futex system call, whose private operations only match waiters and wakers
 * within one process.
 */
#include "platform/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace zy::platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");

void futexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs) {
    if (timeoutNs <= 0) return;
    // The kernel wants seconds and a remainder: 1500000000 becomes 1 s and 500000000 ns.
    timespec relative{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
    // The kernel compares the word with `expected` as it queues the thread, so a change made just
    // before is not slept through.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace zy::platform
