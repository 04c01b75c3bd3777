#pragma once
#include <atomic>

namespace zy::interface {

// The one last-error value of the process: one value for all threads, private to the process.
class LastErrorHolder {
public:
    static LastErrorHolder& instance();
    void set(int code) { value_.store(code, std::memory_order_relaxed); }
    int take() { return value_.exchange(0, std::memory_order_relaxed); }  // reads and resets to 0

private:
    LastErrorHolder() = default;
    std::atomic<int> value_{0};
};

}  // namespace zy::interface
