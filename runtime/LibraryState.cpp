#include "runtime/LibraryState.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/ScriptLock.h"
#include "runtime/ThreadStates.h"
#include "platform/DebugOutput.h"
#include "platform/RecursiveMutex.h"
#include "platform/ThreadExit.h"

namespace zy::runtime {

namespace {

platform::RecursiveMutex& stateMutex() {
    static auto* mutex = new platform::RecursiveMutex();
    return *mutex;
}
std::condition_variable_any& phaseChanged() {
    static auto* condition = new std::condition_variable_any();
    return *condition;
}

// Runs its function at the end of the scope, also when an exception leaves it.
template <typename Function>
class OnExit {
public:
    explicit OnExit(Function function) : function_(std::move(function)) {}
    ~OnExit() { function_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    Function function_;
};

// The answer of the release that ends an initialize or uninitialize.
bool releaseAnswer(std::unique_lock<platform::RecursiveMutex>& lock) {
    platform::RecursiveMutex* mutex = lock.release();
    return mutex && mutex->unlock();
}

}  // namespace

LibraryState& LibraryState::instance() {
    // Never destroyed: a late thread may still ask whether the library runs while the process exits.
    static auto* state = new LibraryState();
    return *state;
}

bool LibraryState::mustNotWait() const {
    // A script call waits for its own end; start-up or shut-down may be waiting for a thread of
    // the runtime (the module's import, or "destorySingletone" joining its threads).
    return insideScriptLock() || threads::isRuntimeThread();
}

int LibraryState::initialize() {
    if (insideScriptLock()) return isInitialized() ? 2 : 1;
    std::unique_lock<platform::RecursiveMutex> lock(stateMutex());
    while (phase_.load() == Phase::Starting || phase_.load() == Phase::Stopping) {
        if (mustNotWait()) return isInitialized() ? 2 : 1;
        phaseChanged().wait(lock);
    }
    if (phase_.load() == Phase::Ready) return 2;
    if (phase_.load() == Phase::Unloaded) return 1;
    phase_.store(Phase::Starting);
    lock.unlock();
    // Whatever happens on the way (memory running out included), the start ends: a phase left
    // at Starting would keep every later start and stop waiting for ever.
    bool started = false;
    const OnExit endStart([&] {
        std::lock_guard<platform::RecursiveMutex> held(stateMutex());
        phase_.store(started ? Phase::Ready : Phase::Stopped);
        phaseChanged().notify_all();
    });

    auto environment = std::make_unique<ZYPythonEnviroment>();
    try {
        started = environment->initializePython();
    } catch (const platform::ThreadExit&) {
        throw;
    } catch (...) {
        started = false;
    }
    if (started) {
        CallGate::setRunning(environment.release());
    } else {
        environment->unIntializePyton();
        environment.reset();
    }
    return started ? 0 : 1;
}

LibraryState::StopOutcome LibraryState::uninitialize() {
    StopOutcome out;
    if (insideScriptLock()) return out;
    std::unique_lock<platform::RecursiveMutex> lock(stateMutex());
    while (phase_.load() == Phase::Starting || phase_.load() == Phase::Stopping) {
        if (mustNotWait()) return out;
        phaseChanged().wait(lock);
    }
    if (phase_.load() == Phase::Stopped || phase_.load() == Phase::Unloaded) {
        out.released = releaseAnswer(lock);
        return out;
    }
    phase_.store(Phase::Stopping);
    lock.unlock();
    // A stop that an exception cuts short (memory running out) ends too: still running if the
    // environment is there, with the call gate open again.
    bool stopped = false;
    const OnExit endCutShortStop([&] {
        if (stopped) return;
        CallGate::open();
        std::lock_guard<platform::RecursiveMutex> held(stateMutex());
        phase_.store(CallGate::running() ? Phase::Ready : Phase::Stopped);
        phaseChanged().notify_all();
    });

    // No script call of another thread may run while sessions end and the module stops.
    CallGate::close();
    CallGate::drain();
    if (BeforeStopHook hook = beforeStop_.load()) out.teardownFailed = !hook();
    std::unique_ptr<ZYPythonEnviroment> environment(CallGate::running());
    if (environment) environment->unIntializePyton();
    CallGate::setRunning(nullptr);
    environment.reset();
    CallGate::open();

    lock.lock();
    stopped = true;
    phase_.store(Phase::Stopped);
    phaseChanged().notify_all();
    out.released = releaseAnswer(lock);
    return out;
}

void LibraryState::unload() {
    // Held to the end: a thread that starts or stops the library meanwhile waits, then finds it
    // closed. (The finalisation may run the script's exit handlers on this thread, which may call
    // the library: the lock is recursive, and they find it closed too.)
    std::unique_lock<platform::RecursiveMutex> lock(stateMutex());
    if (phase_.load() != Phase::Stopped) {
        // Running, or another thread starts or stops it: the runtime stays as it is.
        threads::detach();
        return;
    }
    phase_.store(Phase::Unloaded);
    phaseChanged().notify_all();
    if (ZYPythonEnviroment::startedTheRuntime() && Py_IsInitialized() && CallGate::idle() &&
        threads::interpreter() && threads::enterOutermost()) {
        if (threads::onlyLibraryThreadsRemain()) {
            // Finalising on another thread than the starting one hangs in the threading module's
            // shut-down unless the starting thread's state is gone: every other state goes first.
            threads::deleteAllButThisThread();
            platform::debugLine("unIntializePyton Py_Finalize\n");
            Py_FinalizeEx();
        } else {
            threads::leaveOutermost();
        }
    }
    threads::detach();
}

}  // namespace zy::runtime
