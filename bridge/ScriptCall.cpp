#include "bridge/ScriptCall.h"

#include <array>
#include <climits>

#include "bridge/LastError.h"
#include "bridge/ScriptFailure.h"
#include "host/ScriptLock.h"

namespace zy::bridge {

using host::PyRef;

namespace {

constexpr const char* kNames[] = {
#define SCRIPT_FUNCTION(id, name) name,
#include "bridge/ScriptFunctions.h"
#undef SCRIPT_FUNCTION
};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(ScriptFunction::Count));

// Interned names of the current runtime; valid from its start hook to its stop hook, and only
// read or written with the interpreter held.
std::array<PyObject*, static_cast<size_t>(ScriptFunction::Count)> g_names{};
PyObject* g_len = nullptr;

}  // namespace

bool prepareScriptCalls() {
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
    for (PyObject*& name : g_names) Py_CLEAR(name);
    Py_CLEAR(g_len);
}

int statusOf(PyObject* answer) {
    if (!answer || !PyLong_Check(answer)) throw ScriptFailure();
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(answer, &overflow);
    if (overflow || value < INT_MIN || value > INT_MAX || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        throw ScriptFailure();
    }
    return static_cast<int>(value);
}

static PyRef callMethod(PyObject* target, PyObject* name, std::initializer_list<PyObject*> args) {
    // Room for the target in front of the arguments, as the vectorcall protocol wants it.
    PyObject* stack[12];
    if (!target || !name || args.size() + 1 > sizeof stack / sizeof stack[0]) throw ScriptFailure();
    size_t n = 0;
    stack[n++] = target;
    for (PyObject* a : args) {
        if (!a) throw ScriptFailure();
        stack[n++] = a;
    }
    PyRef answer = PyRef::steal(PyObject_VectorcallMethod(name, stack, n, nullptr));
    if (!answer) {
        PyErr_Clear();
        throw ScriptFailure();
    }
    return answer;
}

int callScript(ScriptFunction function, std::initializer_list<PyObject*> args) {
    host::ZYPythonEnviroment* environment = host::activeEnvironment();
    if (!environment) throw ScriptFailure();
    PyRef answer = callMethod(environment->scriptModule(), g_names[static_cast<size_t>(function)], args);
    return statusOf(answer.get());
}

int scriptLength(PyObject* list) {
    try {
        host::ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef answer = callMethod(lock.environment()->builtinModule(), g_len, {list});
        return statusOf(answer.get());
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return 0;
    }
}

}  // namespace zy::bridge
