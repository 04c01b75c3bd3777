#include "runtime/ScriptLock.h"

#include "runtime/CallGate.h"
#include "runtime/ThreadStates.h"

namespace zy::runtime {

namespace {
// The environment of this thread's outermost acquisition, while it lasts.
// Initial-exec for the same reason as the thread-state entry: read on every call.
__attribute__((tls_model("initial-exec"))) thread_local ZYPythonEnviroment* t_environment = nullptr;
}  // namespace

bool insideScriptLock() { return t_environment != nullptr; }

ScriptLock::ScriptLock() { acquire(nullptr); }

ScriptLock::ScriptLock(ZYPythonEnviroment* environment) {
    if (environment) acquire(environment);
}

void ScriptLock::acquire(ZYPythonEnviroment* given) {
    if (ZYPythonEnviroment* held = t_environment) {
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
        gated_ = true;
        environment = CallGate::running();
    }
    // A runtime that someone else finalised (a Python host that ended) is never entered.
    if (!environment || !environment->runtimeUsable() || !Py_IsInitialized() || !threads::enterOutermost()) {
        if (gated_) CallGate::leave();
        gated_ = false;
        return;
    }
    t_environment = environment;
    environment_ = environment;
    outermost_ = true;
}

ScriptLock::~ScriptLock() {
    if (!environment_) return;
    // A thread that the runtime ends while it waits for the interpreter (it finalises) unwinds
    // through here without it: there is nothing to give back then.
    const bool holds = threads::thisThreadHolds();
    if (outermost_) {
        t_environment = nullptr;
        if (holds)
            threads::leaveOutermost();
        else
            threads::abandonOutermost();
    } else {
        --threads::thisThreadEntry()->nestingCount;
        if (retaken_ && holds) PyEval_SaveThread();
    }
    if (gated_) CallGate::leave();
}

}  // namespace zy::runtime
