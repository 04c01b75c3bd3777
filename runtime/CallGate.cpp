#include "runtime/CallGate.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/ThreadStates.h"

namespace zy::runtime {

namespace {

// Counted first, then the gate read: the closer either sees the count or the entering thread
// sees the gate closed (both sequentially consistent).
std::atomic<int> g_inFlight{0};
std::atomic<bool> g_closed{false};
std::atomic<std::thread::id> g_closer{};
// Never destroyed: a stop may wait, and a call leave, while the process exits.
struct Drain {
    std::mutex mutex;
    std::condition_variable drained;
};
Drain& drainState() {
    static auto* instance = new Drain();
    return *instance;
}

}  // namespace

bool CallGate::enter() {
    g_inFlight.fetch_add(1);
    if (g_closed.load() && g_closer.load() != std::this_thread::get_id()) {
        leave();
        return false;
    }
    return true;
}

void CallGate::leave() {
    if (g_inFlight.fetch_sub(1) == 1 && g_closed.load()) {
        Drain& d = drainState();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.drained.notify_all();
    }
}

void CallGate::close() {
    g_closer.store(std::this_thread::get_id());
    g_closed.store(true);
}

void CallGate::open() {
    g_closed.store(false);
    g_closer.store(std::thread::id());
}

void CallGate::drain() {
    PyThreadState* given = nullptr;
    if (threads::interpreter() && threads::thisThreadHolds()) given = PyEval_SaveThread();
    {
        Drain& d = drainState();
        std::unique_lock<std::mutex> lock(d.mutex);
        d.drained.wait(lock, [] { return g_inFlight.load() == 0; });
    }
    if (given) PyEval_RestoreThread(given);
}

bool CallGate::idle() { return g_inFlight.load() == 0; }

}  // namespace zy::runtime
