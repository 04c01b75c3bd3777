#pragma once
// Calling the script module: one named function, positional arguments, an integer status.
#include <Python.h>

#include <initializer_list>

#include "host/PyRef.h"

namespace zy::bridge {

enum class ScriptFunction {
#define SCRIPT_FUNCTION(id, name) id,
#include "bridge/ScriptFunctions.h"
#undef SCRIPT_FUNCTION
    Count
};

// Interns the function names once per runtime start, and drops them before the runtime stops.
// Installed as the script host's start and stop hooks.
bool prepareScriptCalls();
void releaseScriptCalls();

// Calls the function of the script module (looked up by name at every call) with `args` and
// converts its answer to the status. Throws ScriptFailure when the function is missing or raises,
// or the answer is not an int within 32 bits. The interpreter must be held.
int callScript(ScriptFunction function, std::initializer_list<PyObject*> args);

// The built-in len() of a list; 0 and LIBERR_SCRIPT_FAILED when it fails. Takes the interpreter
// itself (nested when the caller holds it).
int scriptLength(PyObject* list);

// Converts a status answer; throws ScriptFailure for anything but an int in the 32-bit range.
int statusOf(PyObject* answer);

}  // namespace zy::bridge
