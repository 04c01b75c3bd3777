/*
 * Calibrates the time-stamp counter against the steady clock once, in a static initialiser that
 * other threads wait for.
 */
#include "platform/Ticks.h"

#include "platform/Futex.h"

namespace zy::platform {

double ticksPerNanosecond() {
    using Clock = std::chrono::steady_clock;
    static const double rate = [] {
        const Clock::time_point start = Clock::now();
        const uint64_t first = ticks();
        while (Clock::now() - start < std::chrono::microseconds(500)) spinPause();
        const uint64_t last = ticks();
        // The clock is read again because the loop may overrun 500 microseconds.
        const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        // The floor keeps the rate above zero.
        return std::max(static_cast<double>(last - first) / elapsed, 1e-3);
    }();
    return rate;
}

}  // namespace zy::platform
