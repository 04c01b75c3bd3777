#include "host/CallGate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zy::host {

namespace {
std::atomic<int> g_inFlight{0};
std::atomic<bool> g_closed{false};
std::atomic<std::thread::id> g_closer{};
std::mutex g_mutex;
std::condition_variable g_drained;
}  // namespace

bool enterCallGate() {
    // Counted first, then the state read: the closer either sees the count or this thread sees
    // the gate closed (both are sequentially consistent).
    g_inFlight.fetch_add(1);
    if (g_closed.load() && g_closer.load() != std::this_thread::get_id()) {
        leaveCallGate();
        return false;
    }
    return true;
}

void leaveCallGate() {
    if (g_inFlight.fetch_sub(1) == 1 && g_closed.load()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_drained.notify_all();
    }
}

void closeCallGate() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_closer.store(std::this_thread::get_id());
    g_closed.store(true);
    g_drained.wait(lock, [] { return g_inFlight.load() == 0; });
}

bool callGateClosedByThisThread() { return g_closed.load() && g_closer.load() == std::this_thread::get_id(); }

void openCallGate() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_closed.store(false);
    g_closer.store(std::thread::id());
}

}  // namespace zy::host
