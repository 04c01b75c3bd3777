#pragma once
// The embedded runtime as the library owns it: start-up, per-thread access and shut-down.
#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <thread>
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

    // Per-thread access; use ScriptLock. enterInterpreter refuses (false) once the runtime is
    // stopped or closing, except on the thread that closes it.
    bool enterInterpreter();
    void leaveInterpreter();

    // Refuses new script calls from every other thread and waits until the calls in flight have
    // left the interpreter. Shut-down then runs alone: no script call of another thread can be
    // inside the runtime while sessions are torn down and the runtime stops.
    void closeToOtherThreads();

    // Borrowed module objects (null until the import succeeded).
    PyObject* scriptModule() const { return m_pPytonLib.get(); }
    PyObject* builtinModule() const { return m_pBuildLib.get(); }

    // True when the runtime was already running when we started (a Python host); we then leave
    // it running at shut-down.
    bool joinedRunningRuntime() const { return joinedRunningRuntime_; }
    size_t entryCount() const;

private:
    ThreadStateEntry* currentEntry();
    ThreadStateEntry* createEntryForThisThread();
    void addEntry(std::unique_ptr<ThreadStateEntry> entry);
    void bindThisThread(ThreadStateEntry* entry);
    void leaveGate();

    std::vector<std::unique_ptr<ThreadStateEntry>> entries;
    PyThreadState* mainThreadState = nullptr;
    mutable std::recursive_mutex entryMutex;
    PyRef m_pPytonLib;
    PyRef m_pBuildLib;

    PyInterpreterState* interpreter_ = nullptr;

    // Outermost acquisitions in flight, and the closing state (see closeToOtherThreads).
    std::atomic<int> callsInFlight_{0};
    std::atomic<bool> closing_{false};
    std::thread::id closer_;
    std::mutex gateMutex_;
    std::condition_variable gateDrained_;
    const uint64_t generation_;
    bool joinedRunningRuntime_ = false;
};

// The environment of the initialised library, or null. Installed by the library state.
ZYPythonEnviroment* activeEnvironment();
void setActiveEnvironment(ZYPythonEnviroment* environment);

// Called once after the script module was imported, with the interpreter held (the bridge
// prepares what it needs for its calls there). A false result fails the start.
using StartHook = bool (*)();
void setStartHook(StartHook hook);
// Called once before the runtime stops, with the interpreter held.
using StopHook = void (*)();
void setStopHook(StopHook hook);

}  // namespace zy::host
