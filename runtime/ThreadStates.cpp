#include "runtime/ThreadStates.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/ThreadId.h"

namespace zy::runtime::threads {

namespace {

constexpr char kEnterLine[] = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n";
constexpr char kLeaveLine[] = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n";

std::atomic<PyInterpreterState*> g_interpreter{nullptr};

// Every entry of a living thread, and those of ended threads not yet reclaimed. The mutex is
// innermost: held for one insertion, removal or scan. Never destroyed: a thread may end (and
// queue its entry) while the process exits.
struct Table {
    std::mutex mutex;
    std::vector<ThreadStateEntry*> live;
    std::vector<ThreadStateEntry*> ended;
};
Table& table() {
    static auto* instance = new Table();
    return *instance;
}
std::atomic<bool> g_endedPending{false};

// Fast access for the owner thread; the key's destructor tells when the thread ends.
// Initial-exec: read on every call, and a dlopen'ed library's dynamic TLS costs a function call
// per access; two pointers fit the static TLS the loader keeps for libraries loaded later.
__attribute__((tls_model("initial-exec"))) thread_local ThreadStateEntry* t_entry = nullptr;
pthread_key_t g_endKey;
std::atomic<bool> g_keyMade{false};
std::once_flag g_keyOnce;

void threadEnded(void* value) {
    auto* entry = static_cast<ThreadStateEntry*>(value);
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = std::find(t.live.begin(), t.live.end(), entry);
    if (it == t.live.end()) return;  // deleted at unload already
    t.live.erase(it);
    t.ended.push_back(entry);
    g_endedPending.store(true, std::memory_order_release);
}

void makeKey() {
    if (pthread_key_create(&g_endKey, &threadEnded) == 0) g_keyMade.store(true);
}

ThreadStateEntry* createEntry() {
    std::call_once(g_keyOnce, makeKey);
    auto entry = std::make_unique<ThreadStateEntry>();
    entry->threadId = platform::currentThreadId();
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.live.push_back(entry.get());
    }
    if (g_keyMade.load()) pthread_setspecific(g_endKey, entry.get());
    t_entry = entry.get();
    return entry.release();
}

PyThreadState* currentState() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

void deleteState(PyThreadState* state) {
    platform::debugLine("unIntializePyton PyThreadState_Clear\n");
    PyThreadState_Clear(state);
    platform::debugLine("unIntializePyton PyThreadState_Delete\n");
    PyThreadState_Delete(state);
}

}  // namespace

__thread __attribute__((tls_model("initial-exec"))) ZYPythonEnviroment* t_heldEnvironment = nullptr;

void setInterpreter(PyInterpreterState* interpreter) { g_interpreter.store(interpreter); }
PyInterpreterState* interpreter() { return g_interpreter.load(); }

ThreadStateEntry* thisThreadEntry() { return t_entry; }

void adoptThisThread(PyThreadState* state, bool owned) {
    ThreadStateEntry* entry = t_entry ? t_entry : createEntry();
    entry->threadState = state;
    entry->ownsThreadState = owned;
}

bool thisThreadHolds() {
    // The current state is that of the thread holding the lock; this thread's own state is
    // current exactly when this thread holds it.
    PyThreadState* current = currentState();
    if (!current) return false;
    ThreadStateEntry* entry = t_entry;
    if (entry && entry->threadState == current) return true;
    return current == PyGILState_GetThisThreadState();
}

bool isRuntimeThread() {
    ThreadStateEntry* entry = t_entry;
    if (entry && entry->threadState) return !entry->ownsThreadState;
    return PyGILState_GetThisThreadState() != nullptr;
}

bool enterOutermost() {
    ThreadStateEntry* entry = t_entry ? t_entry : createEntry();
    if (!entry->threadState) {
        // A thread the runtime knows already (a Python thread) keeps its own state, so that
        // PyGILState_Ensure on it finds the state that is current.
        PyThreadState* bound = PyGILState_GetThisThreadState();
        if (bound && PyThreadState_GetInterpreter(bound) == g_interpreter.load()) {
            entry->threadState = bound;
            entry->ownsThreadState = false;
        } else {
            entry->threadState = PyThreadState_New(g_interpreter.load());
            entry->ownsThreadState = true;
            if (!entry->threadState) return false;
        }
    }
    if (currentState() == entry->threadState) {
        entry->lockHeldByHost = true;
        entry->nestingCount = 1;
        return true;
    }
    lock_queue::enter(entry->queuePlace);
    PyEval_RestoreThread(entry->threadState);
    lock_queue::acquired(entry->queuePlace);
    entry->nestingCount = 1;
    if (platform::debugSinkOpenFast()) platform::debugLine("%s", kEnterLine);
    return true;
}

void leaveOutermost() {
    ThreadStateEntry* entry = t_entry;
    if (!entry) return;
    entry->nestingCount = 0;
    if (entry->lockHeldByHost) {
        entry->lockHeldByHost = false;
        return;
    }
    if (g_endedPending.load(std::memory_order_acquire)) reclaimEnded();
    PyEval_SaveThread();
    lock_queue::leave(entry->queuePlace);
    if (platform::debugSinkOpenFast()) platform::debugLine("%s", kLeaveLine);
}

void abandonOutermost() {
    ThreadStateEntry* entry = t_entry;
    if (!entry) return;
    entry->nestingCount = 0;
    if (entry->lockHeldByHost) {
        entry->lockHeldByHost = false;
        return;
    }
    // The queue is the library's own: the threads still calling get it back.
    lock_queue::leave(entry->queuePlace);
}

void reclaimEnded() {
    std::vector<ThreadStateEntry*> ended;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        ended.swap(t.ended);
        g_endedPending.store(false, std::memory_order_release);
    }
    for (ThreadStateEntry* entry : ended) {
        // A state that is not ours ended with its thread inside the runtime.
        if (entry->ownsThreadState && entry->threadState) deleteState(entry->threadState);
        delete entry;
    }
}

bool onlyLibraryThreadsRemain() {
    PyThreadState* self = currentState();
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (PyThreadState* s = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); s;
         s = PyThreadState_Next(s)) {
        if (s == self) continue;
        bool ours = false;
        for (ThreadStateEntry* entry : t.live)
            if (entry->threadState == s && entry->ownsThreadState) ours = true;
        for (ThreadStateEntry* entry : t.ended)
            if (entry->threadState == s && entry->ownsThreadState) ours = true;
        if (!ours) return false;
    }
    return true;
}

void deleteAllButThisThread() {
    reclaimEnded();
    PyThreadState* self = currentState();
    std::vector<PyThreadState*> others;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (ThreadStateEntry* entry : t.live)
            if (entry->threadState && entry->threadState != self && entry->ownsThreadState) {
                others.push_back(entry->threadState);
                entry->threadState = nullptr;
            }
    }
    for (PyThreadState* state : others) deleteState(state);
}

size_t entryCount() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.live.size() + t.ended.size();
}

void detach() {
    if (g_keyMade.exchange(false)) pthread_key_delete(g_endKey);
    // The records of living threads stay (those threads may still be running); their states stay
    // with the runtime, which may live on in the process.
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (ThreadStateEntry* entry : t.ended) delete entry;
    t.ended.clear();
}

}  // namespace zy::runtime::threads
