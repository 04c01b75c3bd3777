#pragma once
// Script values made from native ones. Each throws ScriptFailure when the runtime cannot make
// the value; the interpreter must be held.
#include <Python.h>

#include <string>
#include <vector>

#include "host/PyRef.h"

namespace zy::bridge {

using host::PyRef;

PyRef bytesValue(const std::string& bytes);  // every byte, zero bytes included
PyRef intValue(long value);
PyRef floatValue(float value);  // widened to double
PyRef newList();
PyRef newDict();
// A new one-element list holding `object`: how a session or HTTP object goes to the script.
PyRef singletonList(PyObject* object);
PyRef listOfBytes(const std::vector<std::string>& texts);
void append(PyObject* list, PyObject* value);
// Sets dict[key] with `key` a str: the library's own names.
void setItem(PyObject* dict, const char* key, PyObject* value);
// A tuple of the list's elements in order.
PyRef tupleOf(PyObject* list);

}  // namespace zy::bridge
