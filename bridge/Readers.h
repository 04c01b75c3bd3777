#pragma once
// Results taken from the end of a list the script filled. Each reader removes the last element
// and converts it; on failure it sets LIBERR_SCRIPT_FAILED, leaves the destination as it was and
// returns false (an element it removed stays removed). The interpreter must be held.
#include <Python.h>

#include <cstdint>
#include <string>

#include "host/PyRef.h"

namespace zy::bridge {

// str through the locale's character set ("?" for what it cannot hold, cut at a NUL); bytes up
// to the first zero byte; any other value leaves `text` unchanged and succeeds.
bool readText(PyObject* list, std::string& text);
// bytes only, every byte.
bool readBytes(PyObject* list, std::string& bytes);
// An int (a bool is one) within 32 bits.
bool readInt(PyObject* list, int& value);
// An int from 0 to 2^32 - 1.
bool readUnsigned32(PyObject* list, uint32_t& value);
// An int or a float.
bool readFloat(PyObject* list, float& value);
// A bool or an int: 0 is false.
bool readBool(PyObject* list, bool& value);
// A list or a subclass.
bool readList(PyObject* list, host::PyRef& value);

// Takes the last element off `list`; null (and an error cleared) when there is none.
host::PyRef popLast(PyObject* list);

// The conversion of one value as readText does it; false for a value that is not text.
bool textOf(PyObject* value, std::string& text);

}  // namespace zy::bridge
