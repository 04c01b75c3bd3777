#pragma once
// One start of the script module in the embedded runtime: start-up (starting the runtime the
// first time, or joining one that runs), the module references, and shut-down. The runtime
// itself outlives the environment: extension modules (Debian's cryptography among them) cannot
// be loaded twice in one process, so a runtime the library started lives until the library is
// unloaded, and the next start imports the module afresh in it.
#include <Python.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "runtime/PyRef.h"

namespace zy::runtime {

class ZYPythonEnviroment {
public:
    ZYPythonEnviroment() = default;
    virtual ~ZYPythonEnviroment();
    ZYPythonEnviroment(const ZYPythonEnviroment&) = delete;
    ZYPythonEnviroment& operator=(const ZYPythonEnviroment&) = delete;

    // Starts (or joins) the runtime and imports the script module; true on success. A runtime of
    // another version than the one the library was built for is refused before it is touched.
    bool initializePython();
    // Loads the modules; runs with the interpreter held.
    virtual bool initPythonModule();
    // Tells the module to stop ("destorySingletone"), releases the module references, removes
    // the module and everything loaded from the library folder from sys.modules, and puts back
    // what start-up changed in a runtime it joined. Never throws (a thread that ends inside
    // unwinds on).
    void unIntializePyton();

    // Borrowed module objects (null until the import succeeded).
    PyObject* scriptModule() const { return m_pPytonLib.get(); }
    PyObject* builtinModule() const { return m_pBuildLib.get(); }

    // Whether the library started the runtime of this process (then it may finalise it at unload).
    static bool startedTheRuntime();

    // Called once after the script module was imported, with the interpreter held (the bridge
    // prepares what it needs for its calls there). A false result fails the start.
    using StartHook = bool (*)();
    static void setStartHook(StartHook hook);
    // Called once before the module stops, with the interpreter held.
    using StopHook = void (*)();
    static void setStopHook(StopHook hook);

private:
    void prepareSys();
    void restoreSys();
    void forgetScriptModules();

    PyThreadState* mainThreadState = nullptr;  // the state of the thread that started this environment
    PyRef m_pPytonLib;
    PyRef m_pBuildLib;

    // The runtime is one this environment may enter (it was found compatible and started):
    // checked before the environment takes a ScriptLock of its own.
    bool runtimeUsable_ = false;
    // The runtime was running before the library ever started one (a Python host): what start-up
    // changes in sys is put back at shut-down.
    bool joinedRunningRuntime_ = false;
    std::vector<std::string> addedSearchPaths_;
    PyRef hostArgv_;
    std::optional<double> hostSwitchInterval_;
};

// Whether a runtime's version text ("3.11.2 (main, ...") is of the version the library was built
// against: the same major and minor number.
bool runtimeVersionMatches(const char* versionText);

}  // namespace zy::runtime
