#pragma once
#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

namespace zy::platform {
// The kernel thread id, 32 bits.
inline uint32_t currentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
}  // namespace zy::platform
