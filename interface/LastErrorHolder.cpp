#include "interface/LastErrorHolder.h"

namespace zy::interface {

LastErrorHolder::LastErrorHolder() : mutex_("ZYLastErrorHolder_kor00148982") {}

LastErrorHolder& LastErrorHolder::instance() {
    static LastErrorHolder holder;
    return holder;
}

void LastErrorHolder::set(int code) {
    platform::NamedMutexLock lock(&mutex_);
    value_.store(code, std::memory_order_relaxed);
}

int LastErrorHolder::take() {
    platform::NamedMutexLock lock(&mutex_);
    return value_.exchange(0, std::memory_order_relaxed);
}

}  // namespace zy::interface
