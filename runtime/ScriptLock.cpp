#include "runtime/ScriptLock.h"

#include "runtime/CallGate.h"
#include "runtime/ThreadStates.h"

namespace zy::runtime {

bool insideScriptLock() { return threads::heldEnvironment() != nullptr; }

ScriptLock::ScriptLock() { acquire(nullptr); }

ScriptLock::ScriptLock(ZYPythonEnviroment* environment) {
    if (environment) acquire(environment);
}

void ScriptLock::acquire(ZYPythonEnviroment* given) {
    if (ZYPythonEnviroment* held = threads::heldEnvironment()) {
        // Nested: the environment this thread holds stays alive while it holds it.
        ThreadStateEntry* entry = threads::thisThreadEntry();
        if (!threads::thisThreadHolds()) {
            PyEval_RestoreThread(entry->threadState);
            retaken_ = true;
        }
        ++entry->nestingCount;
        environment_ = given ? given : held;
        return;
    }
    ZYPythonEnviroment* environment = given;
    if (!environment) {
        if (!CallGate::enter()) return;
        passedCallGate_ = true;
        environment = CallGate::running();
    }
    // A runtime that someone else finalised (a Python host that ended) is never entered. (The
    // running environment started its runtime; a given one checked it before.)
    if (!environment || !Py_IsInitialized() || !threads::enterOutermost()) {
        if (passedCallGate_) CallGate::leave();
        passedCallGate_ = false;
        return;
    }
    threads::setHeldEnvironment(environment);
    environment_ = environment;
    outermost_ = true;
}

ScriptLock::~ScriptLock() {
    if (!environment_) return;
    // A thread that the runtime ends while it waits for the interpreter (it finalises) unwinds
    // through here without it: there is nothing to give back then.
    const bool holds = threads::thisThreadHolds();
    if (outermost_) {
        threads::setHeldEnvironment(nullptr);
        if (holds)
            threads::leaveOutermost();
        else
            threads::abandonOutermost();
    } else {
        --threads::thisThreadEntry()->nestingCount;
        if (retaken_ && holds) PyEval_SaveThread();
    }
    if (passedCallGate_) CallGate::leave();
}

}  // namespace zy::runtime
