#pragma once
// The processor's time-stamp counter: a few cycles, where a hot path has no room for a clock. It
// runs at one constant rate on every processor of the machines the library is built for.
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zy::platform {

inline uint64_t ticks() { return __rdtsc(); }

// Ticks per nanosecond, measured once by the first thread that asks (it spins half a millisecond).
double ticksPerNanosecond();

inline int64_t ticksIn(std::chrono::nanoseconds span) {
    return static_cast<int64_t>(static_cast<double>(span.count()) * ticksPerNanosecond());
}
// Ticks from `since` to now; never negative, though two processors' counters may differ a little.
inline int64_t ticksSince(uint64_t since) { return std::max<int64_t>(static_cast<int64_t>(ticks() - since), 0); }

}  // namespace zy::platform
