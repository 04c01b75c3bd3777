#pragma once
// The call gate: every outermost acquisition of the running library's runtime passes it, so that
// shut-down can close it, wait for the calls in flight to end, and stop the script module with no
// other thread's script call running. Its place in the lock order is written in LibraryState.h:
// inside the library-state lock, outside the interpreter lock.
#include <atomic>

namespace zy::runtime {

class ZYPythonEnviroment;

class CallGate {
public:
    // The environment of the running library (also during its shut-down), or null: what a call
    // that passed the gate uses. Set by the library state; read inline by every call.
    static ZYPythonEnviroment* running() { return running_.load(std::memory_order_acquire); }
    static void setRunning(ZYPythonEnviroment* environment) { running_.store(environment, std::memory_order_release); }

    // False, counting nothing, while the gate is closed to this thread.
    static bool enter();
    static void leave();

    // Closed to every thread but the closing one (shut-down's own calls pass), until opened.
    static void close();
    static void open();
    // Waits for the calls in flight to end, with the interpreter given up: a thread that holds it
    // (a Python host or a script thread calling through a binding that keeps the lock) would
    // otherwise keep every call in flight from ending.
    static void drain();
    // No call is in flight now.
    static bool idle();

private:
    static inline std::atomic<ZYPythonEnviroment*> running_{nullptr};
};

}  // namespace zy::runtime
