#pragma once
#include <atomic>

#include "platform/NamedMutex.h"

namespace zy::interface {

// The one last-error value of the process, guarded by a named mutex as every process that loads
// the library shares its name.
class LastErrorHolder {
public:
    static LastErrorHolder& instance();
    void set(int code);
    int take();  // reads and resets to 0
    // At unload, after everything else; the value keeps working without the mutex.
    void closeMutex();

private:
    LastErrorHolder();
    platform::NamedMutex mutex_;
    std::atomic<int> value_{0};  // stored and read even when the mutex is missing
};

}  // namespace zy::interface
