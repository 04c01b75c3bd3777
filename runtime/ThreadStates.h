#pragma once
// Per-thread access to the interpreter. Each host thread that takes the interpreter gets one
// thread state, made on its own first acquisition (the runtime binds a state to the thread that
// made it) and kept while the thread lives, across stops and starts of the library: the runtime
// itself lives on. When the thread ends, its state is queued and the next release of the
// interpreter on another thread clears and deletes it, so that a host that starts a thread per
// job does not grow without bound.
#include <Python.h>

#include <cstdint>

#include "runtime/LockQueue.h"

namespace zy::runtime {

class ZYPythonEnviroment;

struct ThreadStateEntry {
    uint32_t threadId = 0;
    int nestingCount = 0;
    PyThreadState* threadState = nullptr;
    // False when the state belongs to the runtime's own thread (a Python thread, a Python host):
    // the library never deletes it.
    bool ownsThreadState = true;
    // The outermost acquisition found this thread holding the interpreter already (a Python host
    // or a script thread calling through a binding that keeps the lock): it only counted.
    bool lockHeldByHost = false;
    // Its place in the queue in front of the interpreter lock.
    lock_queue::Place queuePlace;
};

namespace threads {

// The interpreter whose states are made; set when the runtime is first started or joined.
void setInterpreter(PyInterpreterState* interpreter);
PyInterpreterState* interpreter();

// Records `state` (current on this thread) as this thread's own. `owned`: the library may delete
// it once the thread has ended.
void adoptThisThread(PyThreadState* state, bool owned);

// This thread's entry, or null when it never took the interpreter.
ThreadStateEntry* thisThreadEntry();

// The environment of this thread's outermost acquisition (its ScriptLock's) while it lasts, else
// null. Initial-exec, and inline: read on every call (see the entry's in ThreadStates.cpp).
extern __thread __attribute__((tls_model("initial-exec"))) ZYPythonEnviroment* t_heldEnvironment;
inline ZYPythonEnviroment* heldEnvironment() { return t_heldEnvironment; }
inline void setHeldEnvironment(ZYPythonEnviroment* environment) { t_heldEnvironment = environment; }

// The outermost acquisition: makes this thread's state (first time only) and takes the lock with
// it. False when no state could be made.
bool enterOutermost();
// The matching release; reclaims the states of threads that ended before it gives the lock back.
void leaveOutermost();
// The end of an outermost acquisition whose thread no longer holds the interpreter (the runtime
// ends the thread): the entry is reset and the queue passed on, the runtime left alone.
void abandonOutermost();

// Whether this thread holds the interpreter through its own state now (also when it took it
// without the library: a Python host, a script thread calling back).
bool thisThreadHolds();
// Whether this thread is one of the runtime's own (a Python thread: a script thread or a Python
// host), rather than a host thread the library made a state for.
bool isRuntimeThread();

// Clears and deletes the states of threads that ended. The interpreter must be held.
void reclaimEnded();

// At unload, before the runtime is finalised on this thread (which holds the interpreter with its
// own state): every other state the library made, and the starting thread's, is deleted. True
// when no thread of the runtime's own is left (a script thread still running forbids finalising).
bool onlyLibraryThreadsRemain();
void deleteAllButThisThread();

// Entries of living threads and of ended ones not yet reclaimed.
size_t entryCount();

// At unload: no destructor may run for a library that is gone.
void detach();

}  // namespace threads

}  // namespace zy::runtime
