/*
 * Checks what the script passes to notify and hands accepted text to one process-wide handler. A
 * refused call clears the Python error and answers 1, so the script sees a number instead of an
 * exception. The module reaches the interpreter either through registerModuleIfHolding, which puts
 * it straight into sys.modules, or through PyInit_ZYProtocol on an ordinary import.
 */
#include <Python.h>

#include "bridge/NotifyModule.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "bridge/Readers.h"
#include "runtime/PyRef.h"
#include "runtime/ThreadStates.h"
#include "runtime/ZYPythonEnviroment.h"
#include "platform/Memory.h"
#include "platform/ThreadExit.h"

namespace zy::bridge {

using runtime::PyRef;

namespace {

std::atomic<NotifyHandler> g_handler{nullptr};

PyObject* answer(long value) { return PyLong_FromLong(value); }

// notify(session, kind, text) -> 0 when the arguments were accepted, 1 when not (keyword
// arguments included). Never raises.
PyObject* notify(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    platform::LibraryCodeScope library;
    try {
        if (count != 3 || (keywords && PyTuple_GET_SIZE(keywords) != 0)) return answer(1);
        PyObject* sessionArg = args[0];
        PyObject* kindArg = args[1];
        PyObject* textArg = args[2];
        if (!PyLong_Check(sessionArg) || !PyLong_Check(kindArg)) return answer(1);

        uint64_t session = PyLong_AsUnsignedLongLong(sessionArg);
        int overflow = 0;
        long kind = PyLong_AsLongAndOverflow(kindArg, &overflow);
        // A negative session or one over 64 bits leaves a Python error, while a kind too big for
        // long only sets overflow, so both are tested. The handler takes an int: a kind of
        // 2147483648 is refused even where long could hold it.
        if (PyErr_Occurred() || overflow || kind < INT_MIN || kind > INT_MAX) {
            PyErr_Clear();
            return answer(1);
        }

        std::string converted;
        const char* text = nullptr;
        size_t length = 0;
        if (PyBytes_Check(textArg)) {
            // Points into the bytes object without a copy; the caller's reference keeps it alive
            // during this call.
            text = PyBytes_AS_STRING(textArg);
            length = static_cast<size_t>(PyBytes_GET_SIZE(textArg));
            if (std::memchr(text, 0, length)) return answer(1);
        } else if (PyUnicode_Check(textArg)) {
            // -1 means no zero character was found; -2 is an error, and is refused as well.
            if (PyUnicode_FindChar(textArg, 0, 0, PyUnicode_GET_LENGTH(textArg), 1) != -1) {
                PyErr_Clear();
                return answer(1);
            }
            if (!textOf(textArg, converted)) return PyErr_Clear(), answer(1);
            text = converted.data();
            length = converted.size();
        } else {
            return answer(1);
        }

        // Session 0 is accepted and dropped, but only after the checks, so bad text still answers
        // 1.
        if (session == 0) return answer(0);
        // Without a handler the text is dropped and the answer is still 0, so 0 does not prove
        // delivery.
        if (NotifyHandler handler = g_handler.load(std::memory_order_acquire)) handler(session, static_cast<int>(kind), text, length);
        return answer(0);
    } catch (const platform::ThreadExit&) {
        // Must come before the catch-all, which would swallow the exception and turn it into an
        // answer of 1.
        throw;
    } catch (...) {
        PyErr_Clear();
        return answer(1);
    }
}

PyMethodDef g_methods[] = {
    // Positional arguments, taken without a tuple; keywords are accepted only to be refused.
    {"notify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(notify)), METH_FASTCALL | METH_KEYWORDS,
     "notify recv msg"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "ZYProtocol",
    nullptr,
    -1,  // single-phase: the module keeps no state of its own
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

void setNotifyHandler(NotifyHandler handler) { g_handler.store(handler, std::memory_order_release); }

void registerModuleIfHolding() {
    // A runtime of another version is never looked into.
    if (!runtime::runtimeVersionMatches(Py_GetVersion()) || !Py_IsInitialized() || !runtime::threads::thisThreadHolds()) return;
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!modules) return;
    PyRef name = PyRef::steal(PyUnicode_FromString("ZYProtocol"));
    if (!name) return PyErr_Clear();
    // An entry already present is kept, so repeated calls do not replace the module the script may
    // hold.
    if (PyDict_Contains(modules, name.get()) == 1) return;
    PyRef module = PyRef::steal(PyModule_Create(&g_module));
    // The dictionary takes its own reference; PyRef gives up the one made here.
    if (!module || PyDict_SetItem(modules, name.get(), module.get()) != 0) PyErr_Clear();
}

}  // namespace zy::bridge

extern "C" PyObject* PyInit_ZYProtocol(void) { return PyModule_Create(&zy::bridge::g_module); }
