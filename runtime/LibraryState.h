#pragma once
// Whether the library is started, and the one owner of start-up and shut-down (which close and
// open the call gate).
//
// Lock order, outermost first:
//   1. the library-state lock (held only to read or change the phase, never across start-up,
//      shut-down, a script call or a wait for a thread: the phase tells other threads to wait);
//   2. the call gate (CallGate.h: counts the outermost acquisitions in flight; shut-down closes
//      it and waits with the interpreter given up);
//   3. the interpreter lock (host threads line up for it in the lock queue, LockQueue.h);
//   4. innermost, held for one step and never across a script call or a wait: a registry's
//      guard, a message buffer's lock, the thread-state table, the lock queue's line.
#include <atomic>

#include "runtime/CallGate.h"
#include "runtime/ZYPythonEnviroment.h"

namespace zy::runtime {

class LibraryState {
public:
    static LibraryState& instance();

    // 0 started, 1 failed (also once the library was unloaded), 2 already initialised. Waits while another thread starts or stops the
    // library, except on a thread that must not wait (inside a script call, or a thread of the
    // runtime that start-up or shut-down may be waiting for): there it answers at once, 2 when
    // the library is running, 1 otherwise, and changes nothing.
    int initialize();
    // Ends every session and the script's side of HTTP objects (the hook), stops the script
    // module and releases its references; the runtime itself stays for the next start.
    struct StopOutcome {
        // What the release of the library-state lock answered; false at once, changing nothing,
        // from a thread that must not wait.
        bool released = false;
        // The hook answered that a teardown it told the script of failed.
        bool teardownFailed = false;
    };
    StopOutcome uninitialize();
    // The initialised test: one read, never waiting for start-up or shut-down. The library is
    // initialised while its environment exists: from a successful start to the end of shut-down
    // (the script's teardown calls see it running; other threads' script calls are refused by
    // the call gate meanwhile).
    static bool isInitialized() { return environment() != nullptr; }
    // At unload (and at the exit of the process, while the host's threads may go on): a stopped
    // library is closed for good, so that a start racing the exit fails (1) and a stop finds it
    // stopped; then the runtime the library started is finalised, when no call is in flight and
    // no thread of the runtime's own is left. A running library leaves its runtime as it is.
    void unload();

    // The environment of the running library (also during its shut-down), or null.
    static ZYPythonEnviroment* environment() { return CallGate::running(); }

    // Run by shut-down on the stopping thread, after the calls in flight have ended and before
    // the script module is stopped (sessions and HTTP objects end there). False: a teardown the
    // script was told of failed (everything ended all the same).
    using BeforeStopHook = bool (*)();
    void setBeforeStopHook(BeforeStopHook hook) { beforeStop_.store(hook); }

private:
    // Unloaded: the library was stopped when it was unloaded (or the process exited); it never
    // starts again.
    enum class Phase { Stopped, Starting, Ready, Stopping, Unloaded };
    LibraryState() = default;
    bool mustNotWait() const;

    std::atomic<Phase> phase_{Phase::Stopped};
    std::atomic<BeforeStopHook> beforeStop_{nullptr};
};

}  // namespace zy::runtime
