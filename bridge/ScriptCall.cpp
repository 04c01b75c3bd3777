/*
 * Calls script functions by name and turns each answer into a status. ScriptFunctions.h is
 * expanded here into names and argument counts in the order of the enum, so an enum value indexes
 * both. prepareScriptCalls has to intern the names before the first call; ScriptScope then goes
 * through callMethod and statusOf, whose ScriptFailure makes runScript answer false.
 */
#include "bridge/ScriptCall.h"

#include <array>
#include <cassert>
#include <climits>

#include "runtime/ScriptErrors.h"
#include "runtime/ZYPythonEnviroment.h"
#include "platform/DebugOutput.h"
#include "platform/Memory.h"

namespace zy::bridge {

using runtime::PyRef;

namespace {

constexpr const char* kNames[] = {
#define SCRIPT_FUNCTION(id, name, arguments) name,
#include "bridge/ScriptFunctions.h"
#undef SCRIPT_FUNCTION
};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(ScriptFunction::Count));
// Read only by the assert in ScriptScope::call, so a build with NDEBUG leaves it unused.
[[maybe_unused]] constexpr size_t kArguments[] = {
#define SCRIPT_FUNCTION(id, name, arguments) arguments,
#include "bridge/ScriptFunctions.h"
#undef SCRIPT_FUNCTION
};

// Interned names of the current start; valid from its start hook to its stop hook, and only read
// or written with the interpreter held.
std::array<PyObject*, static_cast<size_t>(ScriptFunction::Count)> g_names{};
PyObject* g_len = nullptr;

// True passes as 1, being an int, and -1 is a valid status; None or 2147483648 throws.
int statusOf(PyObject* answer, const char* context) {
    if (PyLong_Check(answer)) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(answer, &overflow);
        if (!overflow && value >= INT_MIN && value <= INT_MAX && !(value == -1 && PyErr_Occurred()))
            return static_cast<int>(value);
        PyErr_Clear();
    }
    platform::debugLine("%s: the answer is a %.100s, not an int within 32 bits\n", context, Py_TYPE(answer)->tp_name);
    throw ScriptFailure();
}

// The target takes the first of the 12 slots, so at most 11 arguments fit. The stack only borrows
// its pointers: the caller keeps each argument alive until the call returns. A null name, as
// before prepareScriptCalls, throws instead of being looked up.
PyRef callMethod(PyObject* target, PyObject* name, std::initializer_list<PyObject*> args, const char* context) {
    // Room for the target in front of the arguments, as the vectorcall protocol wants it.
    PyObject* stack[12];
    if (!target || !name || args.size() + 1 > sizeof stack / sizeof stack[0]) throw ScriptFailure();
    size_t n = 0;
    stack[n++] = target;
    for (PyObject* a : args) {
        if (!a) throw ScriptFailure();
        stack[n++] = a;
    }
    PyRef answer;
    {
        platform::ForeignCodeScope script;
        answer = PyRef::steal(PyObject_VectorcallMethod(name, stack, n, nullptr));
    }
    if (!answer) {
        runtime::writeScriptError(context);
        throw ScriptFailure();
    }
    return answer;
}

}  // namespace

bool prepareScriptCalls() {
    // Names still held are dropped first, since overwriting them would leak their references.
    releaseScriptCalls();
    for (size_t i = 0; i < g_names.size(); ++i) {
        g_names[i] = PyUnicode_InternFromString(kNames[i]);
        if (!g_names[i]) {
            PyErr_Clear();
            releaseScriptCalls();
            return false;
        }
    }
    g_len = PyUnicode_InternFromString("len");
    if (!g_len) {
        PyErr_Clear();
        releaseScriptCalls();
        return false;
    }
    return true;
}

void releaseScriptCalls() {
    // Py_CLEAR also nulls each pointer, so a second release does nothing and a later call fails in
    // callMethod.
    for (PyObject*& name : g_names) Py_CLEAR(name);
    Py_CLEAR(g_len);
}

int ScriptScope::call(ScriptFunction function, std::initializer_list<PyObject*> args) {
    const size_t index = static_cast<size_t>(function);
    // The count the table gives is the one script modules are checked against.
    assert(args.size() == kArguments[index]);
    PyRef answer = callMethod(environment_->scriptModule(), g_names[index], args, kNames[index]);
    return statusOf(answer.get(), kNames[index]);
}

int ScriptScope::length(PyObject* list) {
    PyRef answer = callMethod(environment_->builtinModule(), g_len, {list}, "len");
    return statusOf(answer.get(), "len");
}

}  // namespace zy::bridge

#include "runtime/ThreadStates.h"

namespace zy::bridge {
bool interpreterHeldHere() { return runtime::threads::thisThreadHolds(); }
}  // namespace zy::bridge
