#pragma once
// Script values made from native ones. Each throws ScriptFailure when the runtime cannot make
// the value; the interpreter must be held.
#include <Python.h>

#include <string>
#include <vector>

#include "runtime/PyRef.h"

namespace zy::bridge {

using runtime::PyRef;

PyRef bytesValue(const std::string& bytes);  // every byte, zero bytes included
// A host text straight from its bytes, up to its zero byte; NULL is the empty text.
PyRef bytesOfText(const char* text);
// `count` host texts (none when count <= 0 or `texts` is NULL; a NULL element is the empty text).
PyRef listOfTexts(const char* const* texts, int count);
PyRef intValue(long value);
PyRef floatValue(float value);  // widened to double
PyRef newList();
PyRef newDict();
// A new one-element list holding `object`: how a session or HTTP object goes to the script.
PyRef singletonList(PyObject* object);
void append(PyObject* list, PyObject* value);
// Sets dict[key] with `key` a str: the library's own names.
void setItem(PyObject* dict, const char* key, PyObject* value);
// A tuple of the list's elements in order.
PyRef tupleOf(PyObject* list);

}  // namespace zy::bridge
