#include "interface/LastErrorHolder.h"

namespace zy::interface {

LastErrorHolder::LastErrorHolder() : mutex_("ZYLastErrorHolder_kor00148982") {}

LastErrorHolder& LastErrorHolder::instance() {
    // Never destroyed: the unload work still reports errors, and static destructors may run
    // before it. Its mutex is closed explicitly, last.
    static auto* holder = new LastErrorHolder();
    return *holder;
}

void LastErrorHolder::closeMutex() { mutex_.close(); }

void LastErrorHolder::set(int code) {
    // Every export clears the value on entry; when it holds that value already there is nothing
    // to store, and the cross-process lock is skipped on the common path.
    if (value_.load(std::memory_order_relaxed) == code) return;
    platform::NamedMutexLock lock(&mutex_);
    value_.store(code, std::memory_order_relaxed);
}

int LastErrorHolder::take() {
    platform::NamedMutexLock lock(&mutex_);
    return value_.exchange(0, std::memory_order_relaxed);
}

}  // namespace zy::interface
