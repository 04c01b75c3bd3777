/*
 * Passes error codes to one process-wide sink, swapped atomically; codes set before one is
 * installed are dropped.
 */
#include "bridge/LastError.h"

#include <atomic>

namespace zy {

namespace {
std::atomic<LastErrorSink> g_sink{nullptr};
}

void installLastErrorSink(LastErrorSink sink) { g_sink.store(sink, std::memory_order_release); }

void setLastError(int code) {
    if (LastErrorSink sink = g_sink.load(std::memory_order_acquire)) sink(code);
}

}  // namespace zy
