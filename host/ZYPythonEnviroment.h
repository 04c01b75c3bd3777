#pragma once
// The embedded runtime as the library owns it: start-up, per-thread access and shut-down.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/PyRef.h"

namespace zy::host {

// One per thread that ever took the interpreter through an environment.
struct ThreadStateEntry {
    uint32_t threadId = 0;
    int nestingCount = 0;
    PyThreadState* threadState = nullptr;
    // False when the thread state belongs to someone else (the host's own Python thread state),
    // which the library then never deletes.
    bool ownsThreadState = true;
    // The host already held the interpreter lock around our call (a Python host calling through
    // a GIL-holding binding): the outermost acquisition then only counts.
    bool lockHeldByHost = false;
    // Shut-down on this thread ends this thread state when it gives the lock back.
    bool retireOnRelease = false;
};

class ZYPythonEnviroment {
public:
    ZYPythonEnviroment();
    virtual ~ZYPythonEnviroment();
    ZYPythonEnviroment(const ZYPythonEnviroment&) = delete;
    ZYPythonEnviroment& operator=(const ZYPythonEnviroment&) = delete;

    // Starts (or joins) the runtime and imports the script module; true on success.
    bool initializePython();
    // Loads the modules; runs with the interpreter held.
    virtual bool initPythonModule();
    // Ends the runtime (when this environment started it). Never throws.
    void unIntializePyton();

    // Per-thread access; use ScriptLock. enterInterpreter refuses (false) a runtime that is no
    // longer running.
    bool enterInterpreter();
    void leaveInterpreter();

    // Borrowed module objects (null until the import succeeded).
    PyObject* scriptModule() const { return m_pPytonLib.get(); }
    PyObject* builtinModule() const { return m_pBuildLib.get(); }

    size_t entryCount() const;

private:
    ThreadStateEntry* currentEntry();
    ThreadStateEntry* createEntryForThisThread();
    void addEntry(std::unique_ptr<ThreadStateEntry> entry);
    void bindThisThread(ThreadStateEntry* entry);

    std::vector<std::unique_ptr<ThreadStateEntry>> entries;
    PyThreadState* mainThreadState = nullptr;
    mutable std::recursive_mutex entryMutex;
    PyRef m_pPytonLib;
    PyRef m_pBuildLib;

    PyInterpreterState* interpreter_ = nullptr;
    const uint64_t generation_;  // tells this environment's thread bindings from earlier ones
    // The runtime was running before we started (a Python host): it is left running.
    bool joinedRunningRuntime_ = false;
};

// The environment of the initialised library, or null. Installed by the library state.
ZYPythonEnviroment* activeEnvironment();
void setActiveEnvironment(ZYPythonEnviroment* environment);
// Whether the calling thread holds the interpreter now (its own thread state is the current one).
// Exact where PyGILState_Check is not: that one answers yes for every thread once any
// subinterpreter was ever made.
bool thisThreadHoldsInterpreter();

// The environment whose interpreter this thread holds now, or null.
ZYPythonEnviroment* environmentHeldByThisThread();

// Called once after the script module was imported, with the interpreter held (the bridge
// prepares what it needs for its calls there). A false result fails the start.
using StartHook = bool (*)();
void setStartHook(StartHook hook);
// Called once before the runtime stops, with the interpreter held.
using StopHook = void (*)();
void setStopHook(StopHook hook);

}  // namespace zy::host
