/*
 * Holds one process-wide descriptor that says both whether debug lines are wanted and where they
 * go, with -1 meaning no sink. Opening closes the previous sink first, so it can be repeated, and
 * a file that cannot be opened leaves the sink off.
 */
#include "platform/DebugOutput.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zy::platform {

std::atomic<int> g_debugFd{-1};

namespace {
// True only for a descriptor opened here; standard error belongs to the process and must stay
// open.
bool g_ownsFd = false;
}  // namespace

void openDebugSink() {
    closeDebugSink();
    const char* target = getenv("ZYPROTOCOL_DEBUG_OUTPUT");
    if (!target || !*target) return;
    if (strcmp(target, "-") == 0) {
        g_ownsFd = false;
        g_debugFd.store(STDERR_FILENO);
        return;
    }
    int fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    g_ownsFd = true;
    g_debugFd.store(fd);
}

void closeDebugSink() {
    int fd = g_debugFd.exchange(-1);
    if (fd >= 0 && g_ownsFd) close(fd);
    g_ownsFd = false;
}

bool debugSinkOpen() { return g_debugFd.load(std::memory_order_relaxed) >= 0; }

void debugLine(const char* format, ...) {
    int fd = g_debugFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so a 600-character line is cut to the 511
    // characters actually in the buffer.
    size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    // O_APPEND makes each write land whole at the end; a short write to a pipe is not retried,
    // which would split the line.
    ssize_t rc;
    do {
        rc = write(fd, buffer, length);
    } while (rc < 0 && errno == EINTR);
}

}  // namespace zy::platform
