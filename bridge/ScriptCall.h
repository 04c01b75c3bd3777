#pragma once
// The one way to the script module: runScript holds the interpreter for the calling thread from
// before the first value is built until after the last result is read, and hands the body a
// ScriptScope, the only thing that calls script functions. A lower layer cannot reach the runtime
// without holding it, nor forget to check that it got it.
#include <Python.h>

#include <initializer_list>

#include "bridge/ScriptFailure.h"
#include "runtime/PyRef.h"
#include "runtime/ScriptLock.h"
#include "platform/ThreadExit.h"

namespace zy::bridge {

enum class ScriptFunction {
#define SCRIPT_FUNCTION(id, name, arguments) id,
#include "bridge/ScriptFunctions.h"
#undef SCRIPT_FUNCTION
    Count
};

class ScriptScope {
public:
    // Calls the function of the script module with `args` and converts its answer to the status.
    // Throws ScriptFailure when the function is missing or raises, or the answer is not an int
    // within 32 bits; with the debug sink open, what went wrong is written there.
    int call(ScriptFunction function, std::initializer_list<PyObject*> args);
    // The built-in len() of a list; throws ScriptFailure.
    int length(PyObject* list);

private:
    template <typename Body>
    friend bool runScript(Body&& body);
    explicit ScriptScope(runtime::ZYPythonEnviroment* environment) : environment_(environment) {}
    runtime::ZYPythonEnviroment* environment_;
};

// Runs `body(scope)` with the interpreter held. False when the runtime cannot be entered (not
// running, or closed to this thread by shut-down) or the body threw; the runtime's error
// indicator is clear when the interpreter is given back. A thread that ends inside unwinds on.
template <typename Body>
[[nodiscard]] bool runScript(Body&& body) {
    runtime::ScriptLock lock;
    if (!lock.held()) return false;
    ScriptScope scope(lock.environment());
    try {
        body(scope);
        return true;
    } catch (const platform::ThreadExit&) {
        throw;
    } catch (...) {
        PyErr_Clear();
        return false;
    }
}

// Interns the function names once per start, and drops them before the module stops. Installed
// as the script host's start and stop hooks.
bool prepareScriptCalls();
void releaseScriptCalls();

}  // namespace zy::bridge

namespace zy::bridge {
// Whether the calling thread holds the interpreter now: such a thread must never wait for
// something that needs the interpreter.
bool interpreterHeldHere();
}  // namespace zy::bridge
