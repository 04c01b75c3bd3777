/*
 * Turns the pending Python exception into text and sends it line by line to the debug sink, taking
 * the exception out of the runtime first so that the formatting calls start without one pending.
 */
#include "runtime/ScriptErrors.h"

#include <Python.h>

#include <string>

#include "runtime/PyRef.h"
#include "platform/DebugOutput.h"

namespace zy::runtime {

namespace {

// Empty lines are skipped and a last line needs no newline: "a\n\nb" writes "a" and "b".
void writeLines(const char* context, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) platform::debugLine("%s: %.*s\n", context, static_cast<int>(end - start), text.data() + start);
        start = end + 1;
    }
}

// The formatted exception, or its type name when formatting fails.
std::string formatted(PyObject* type, PyObject* value, PyObject* traceback) {
    PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
    PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_exception", "OOO", type,
                                                            value ? value : Py_None, traceback ? traceback : Py_None))
                         : PyRef();
    PyRef empty = PyRef::steal(PyUnicode_FromString(""));
    PyRef joined = lines && empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
    const char* utf8 = joined ? PyUnicode_AsUTF8(joined.get()) : nullptr;
    // The bytes belong to `joined`; the returned string copies them before that reference is given
    // back.
    if (utf8) return utf8;
    // A failed step above leaves its own exception set, which must not outlive the fallback.
    PyErr_Clear();
    return std::string(PyExceptionClass_Check(type) ? PyExceptionClass_Name(type) : "exception") + " (not formatted)";
}

}  // namespace

void writeScriptError(const char* context) {
    if (!PyErr_Occurred()) return;
    if (!platform::debugSinkOpen()) {
        // The error is consumed even when nothing is written, so the caller continues with a clear
        // indicator.
        PyErr_Clear();
        return;
    }
    PyObject* rawType = nullptr;
    PyObject* rawValue = nullptr;
    PyObject* rawTraceback = nullptr;
    PyErr_Fetch(&rawType, &rawValue, &rawTraceback);
    // A fetched value may be null or not yet an instance of its type; normalizing makes it one for
    // `format_exception`.
    PyErr_NormalizeException(&rawType, &rawValue, &rawTraceback);
    PyRef type = PyRef::steal(rawType), value = PyRef::steal(rawValue), traceback = PyRef::steal(rawTraceback);
    if (!type) return;
    writeLines(context, formatted(type.get(), value.get(), traceback.get()));
    PyErr_Clear();
}

}  // namespace zy::runtime
