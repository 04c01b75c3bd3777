#pragma once
#include <atomic>

namespace zy::interface {

// The one last-error value of the process: one value for all threads, private to the process.
// Constant-initialised and never destroyed: usable from the first load-time constructor to the
// last exit handler.
class LastErrorHolder {
public:
    static void set(int code) { value_.store(code, std::memory_order_relaxed); }
    static int take() { return value_.exchange(0, std::memory_order_relaxed); }  // reads and resets to 0

private:
    static inline std::atomic<int> value_{0};
};

}  // namespace zy::interface
