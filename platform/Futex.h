#pragma once
// Waiting on a 32-bit word without a mutex: a thread sleeps while the word holds a value another
// thread will change, and is woken by that thread.
#include <atomic>
#include <cstdint>

namespace zy::platform {

// Sleeps while `word` equals `expected`, at most `timeoutNs` nanoseconds. May return early
// (a wake, a signal, the value already changed): callers check their condition again.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs);
// Wakes every thread sleeping on `word`.
void futexWakeAll(std::atomic<uint32_t>& word);

// A hint to the processor inside a spin loop.
inline void spinPause() { __builtin_ia32_pause(); }

}  // namespace zy::platform
