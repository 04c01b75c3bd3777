#pragma once
// The debug sink. When ZYPROTOCOL_DEBUG_OUTPUT is set at load, each line is appended to the file
// it names, or written to standard error when it is "-"; when unset, lines go nowhere.

#include <atomic>

namespace zy::platform {

// Reads ZYPROTOCOL_DEBUG_OUTPUT and opens the sink; called at load.
void openDebugSink();
// Closes the sink; called at unload.
void closeDebugSink();
bool debugSinkOpen();
// The same, inline, for the lines written around every call: with no sink, nothing is called.
extern std::atomic<int> g_debugFd;
inline bool debugSinkOpenFast() { return g_debugFd.load(std::memory_order_relaxed) >= 0; }

// printf-style; keeps at most 511 characters and writes them with one write, so lines of
// different threads never mix.
void debugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zy::platform
