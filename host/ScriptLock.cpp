/*
 * Scoped interpreter access: a nested lock re-enters the environment this thread already holds,
 * while an outermost one passes the call gate first and leaves it last.
 */
#include "host/ScriptLock.h"

#include "host/CallGate.h"

namespace zy::host {

ScriptLock::ScriptLock() { acquire(nullptr, true); }

ScriptLock::ScriptLock(ZYPythonEnviroment* environment) { acquire(environment, false); }

void ScriptLock::acquire(ZYPythonEnviroment* given, bool useActive) {
    // Nested: the environment this thread holds stays alive while it holds it.
    if (ZYPythonEnviroment* held = environmentHeldByThisThread(); held && (useActive || held == given)) {
        if (held->enterInterpreter()) environment_ = held;
        return;
    }
    if (!enterCallGate()) return;
    ZYPythonEnviroment* environment = useActive ? activeEnvironment() : given;
    if (!environment || !environment->enterInterpreter()) {
        leaveCallGate();
        return;
    }
    environment_ = environment;
    gated_ = true;
}

ScriptLock::~ScriptLock() {
    // The interpreter goes back before the gate count drops, because closeCallGate returns at zero
    // and shut-down then stops the runtime.
    if (environment_) environment_->leaveInterpreter();
    if (gated_) leaveCallGate();
}

}  // namespace zy::host
