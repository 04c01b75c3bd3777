/*
 * Builds the Python objects that go to the script. New objects pass through checked, so a caller
 * gets either a reference it owns or a ScriptFailure with the Python error already cleared, and
 * needs no null test.
 */
#include "bridge/Values.h"

#include "bridge/ScriptFailure.h"

namespace zy::bridge {

namespace {
PyRef checked(PyObject* made) {
    if (!made) {
        PyErr_Clear();
        throw ScriptFailure();
    }
    return PyRef::steal(made);
}
}  // namespace

PyRef bytesValue(const std::string& bytes) {
    return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyRef bytesOfText(const char* text) { return checked(PyBytes_FromString(text ? text : "")); }

PyRef listOfTexts(const char* const* texts, int count) {
    if (!texts || count <= 0) return newList();
    PyRef list = checked(PyList_New(count));
    // PyList_SET_ITEM takes over the reference, hence release(). If bytesOfText throws midway, the
    // remaining slots are still null, which the list's deallocation accepts.
    for (int i = 0; i < count; ++i) PyList_SET_ITEM(list.get(), i, bytesOfText(texts[i]).release());
    return list;
}

PyRef intValue(long value) { return checked(PyLong_FromLong(value)); }

PyRef floatValue(float value) { return checked(PyFloat_FromDouble(static_cast<double>(value))); }

PyRef newList() { return checked(PyList_New(0)); }

PyRef newDict() { return checked(PyDict_New()); }

PyRef singletonList(PyObject* object) {
    if (!object) throw ScriptFailure();
    PyRef list = checked(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, PyRef::borrow(object).release());  // the list takes the reference
    return list;
}

// PyList_Append takes a reference of its own, so the caller still owns the one it passed, unlike
// with PyList_SET_ITEM.
void append(PyObject* list, PyObject* value) {
    if (!value || PyList_Append(list, value) != 0) {
        PyErr_Clear();
        throw ScriptFailure();
    }
}

void setItem(PyObject* dict, const char* key, PyObject* value) {
    if (!value || PyDict_SetItemString(dict, key, value) != 0) {
        PyErr_Clear();
        throw ScriptFailure();
    }
}

PyRef tupleOf(PyObject* list) { return checked(PyList_AsTuple(list)); }

}  // namespace zy::bridge
