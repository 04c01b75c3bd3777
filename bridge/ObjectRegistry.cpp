#include "bridge/ObjectRegistry.h"

#include <atomic>
#include <ctime>

namespace zy::bridge {

namespace {
// Counting on from the monotonic clock's nanoseconds at load: a library loaded again in the same
// process starts above every handle the earlier one can have issued (issuing one takes longer
// than a nanosecond).
Handle firstHandle() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Handle>(now.tv_sec) * 1000000000u + static_cast<Handle>(now.tv_nsec) + 1;
}
std::atomic<Handle> g_next{firstHandle()};
}  // namespace

Handle issueHandle() { return g_next.fetch_add(1, std::memory_order_relaxed); }

}  // namespace zy::bridge
