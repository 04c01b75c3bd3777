#pragma once
// Script answers turned into native values. The converters read one value and leave it as it
// is; the readers take the last element off an output list the script filled and convert it.
// Each answers false when the value does not convert, leaving the destination as it was; the
// caller decides what that costs. The interpreter must be held.
#include <Python.h>

#include <cstdint>
#include <string>

#include "bridge/OwnedText.h"
#include "runtime/PyRef.h"

namespace zy::bridge {

// str through the locale's character set ("?" for what it cannot hold); bytes as they are. Every
// character or byte is kept, a NUL or zero byte too. False for any other value.
bool textOf(PyObject* value, std::string& text);
// As textOf, but a value that is not text leaves `text` unchanged and succeeds.
bool convertText(PyObject* value, std::string& text);
// bytes only, every byte.
bool convertBytes(PyObject* value, std::string& bytes);
// An int (a bool is one) within 32 bits.
bool convertInt(PyObject* value, int& out);
// An int from 0 to 2^32 - 1.
bool convertUnsigned32(PyObject* value, uint32_t& out);
// An int or a float.
bool convertFloat(PyObject* value, float& out);
// A bool or an int: 0 is false.
bool convertBool(PyObject* value, bool& out);

// The last element of the output list, taken off it; null (and an error cleared) when there is
// none.
runtime::PyRef popLast(PyObject* list);

// The last element as text (converted as by convertText) straight into a block for the host,
// leaving the element in the list: the empty text when the list is empty or the value does not
// convert (false then).
bool readTextBlock(PyObject* list, OwnedText& block);
bool readUnsigned32(PyObject* list, uint32_t& value);
bool readBool(PyObject* list, bool& value);
// A list or a subclass.
bool readList(PyObject* list, runtime::PyRef& value);

}  // namespace zy::bridge
