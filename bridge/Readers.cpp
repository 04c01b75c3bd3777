/*
 * Turns the script's answers into native values and clears the Python errors that failed
 * conversions raise. Each converter tests the type first and writes its destination only once the
 * value has converted. The list readers take the last element through popLast and hand it to a
 * converter, while readTextBlock leaves the list alone. Text goes through textBytes, which points
 * into the Python object or into a string the caller supplies, so both must outlive the bytes.
 */
#include "bridge/Readers.h"

#include <climits>
#include <memory>

#include "platform/CodePage.h"

namespace zy::bridge {

using runtime::PyRef;

PyRef popLast(PyObject* list) {
    if (!list || !PyList_Check(list)) return PyRef();
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return PyRef();
    // The slice deletion below drops the list's reference, which may be the last one, so another
    // is taken first.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, n - 1));
    if (PyList_SetSlice(list, n - 1, n, nullptr) != 0) {
        PyErr_Clear();
        return PyRef();
    }
    return item;
}

namespace {

// A str beyond ASCII, through the locale's character set.
bool localeTextOf(PyObject* value, std::string& text) {
    // PyUnicode_AsUCS4Copy allocates with Python's own allocator, so PyMem_Free has to release the
    // copy.
    struct FreeUnits {
        void operator()(Py_UCS4* p) const { PyMem_Free(p); }
    };
    std::unique_ptr<Py_UCS4, FreeUnits> units(PyUnicode_AsUCS4Copy(value));
    if (!units) {
        PyErr_Clear();
        return false;
    }
    // The length counts code points, one unit each in the copy, so a NUL inside the text does not
    // cut it short.
    text = platform::toLocaleCharset(reinterpret_cast<const uint32_t*>(units.get()),
                                     static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
    return true;
}

// Every byte of a text value, zero bytes included: in place for bytes and ASCII str, through
// `storage` for the rest.
bool textBytes(PyObject* value, const char*& data, size_t& length, std::string& storage) {
    if (PyBytes_Check(value)) {
        data = PyBytes_AS_STRING(value);
        length = static_cast<size_t>(PyBytes_GET_SIZE(value));
        return true;
    }
    if (!PyUnicode_Check(value)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(value) != 0) {
        PyErr_Clear();
        return false;
    }
#endif
    // An ASCII str is stored with one byte per character, so its character count is also its byte
    // count.
    if (PyUnicode_IS_ASCII(value)) {
        data = static_cast<const char*>(PyUnicode_DATA(value));
        length = static_cast<size_t>(PyUnicode_GET_LENGTH(value));
        return true;
    }
    if (!localeTextOf(value, storage)) return false;
    data = storage.data();
    length = storage.size();
    return true;
}

}  // namespace

bool textOf(PyObject* value, std::string& text) {
    const char* data = nullptr;
    size_t length = 0;
    std::string storage;
    if (!textBytes(value, data, length, storage)) return false;
    // Equal pointers mean the bytes were converted into storage, which can be swapped out instead
    // of copied again.
    if (data == storage.data()) {
        text.swap(storage);
    } else {
        text.assign(data, length);
    }
    return true;
}

bool convertText(PyObject* value, std::string& text) {
    if (!PyUnicode_Check(value) && !PyBytes_Check(value)) return true;  // not text: unchanged
    std::string converted;
    if (!textOf(value, converted)) return false;
    text.swap(converted);
    return true;
}

bool convertBytes(PyObject* value, std::string& bytes) {
    if (!PyBytes_Check(value)) return false;
    bytes.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
    return true;
}

bool convertInt(PyObject* value, int& out) {
    if (!PyLong_Check(value)) return false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(value, &overflow);
    // -1 is a valid value and fails only with an error set. With a 64-bit long, 2147483648
    // converts without overflow and is stopped by the INT_MAX test, while 2**70 sets overflow.
    if (overflow || v < INT_MIN || v > INT_MAX || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool convertUnsigned32(PyObject* value, uint32_t& out) {
    if (!PyLong_Check(value)) return false;
    unsigned long long u = PyLong_AsUnsignedLongLong(value);  // raises for negative values
    // No error may be pending on entry. -1 fails through the error it raises; 4294967296 raises
    // none and fails the range test.
    if (PyErr_Occurred() || u > 0xFFFFFFFFull) {
        PyErr_Clear();
        return false;
    }
    out = static_cast<uint32_t>(u);
    return true;
}

bool convertFloat(PyObject* value, float& out) {
    if (!PyLong_Check(value) && !PyFloat_Check(value)) return false;
    double d = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = static_cast<float>(d);
    return true;
}

bool convertBool(PyObject* value, bool& out) {
    if (!PyLong_Check(value)) return false;  // a bool is an int
    int truth = PyObject_IsTrue(value);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    out = truth != 0;
    return true;
}

namespace {
// The element is gone from the list even when it does not convert. From [7, True], readBool takes
// True and a following readUnsigned32 takes 7.
template <typename Convert>
bool readLast(PyObject* list, Convert&& convert) {
    PyRef item = popLast(list);
    return item && convert(item.get());
}
}  // namespace

bool readTextBlock(PyObject* list, OwnedText& block) {
    // Read where it lies: the output list is dropped right after, so nothing is taken off it.
    PyRef item = list && PyList_Check(list) && PyList_GET_SIZE(list) > 0
                     ? PyRef::borrow(PyList_GET_ITEM(list, PyList_GET_SIZE(list) - 1))
                     : PyRef();
    const char* data = "";
    size_t length = 0;
    std::string storage;
    bool converted = false;
    if (item) {
        const bool isText = PyBytes_Check(item.get()) || PyUnicode_Check(item.get());
        // A value that is not text, such as None, counts as converted and gives the empty text; an
        // empty list gives the same text but answers false.
        converted = !isText || textBytes(item.get(), data, length, storage);
        if (!converted) data = "", length = 0;
    }
    // The copy is made while item and storage still hold the bytes. For "abc" the block takes 16 +
    // 4 = 20 bytes, zero byte included.
    block = OwnedText::copyOf(data, length);
    return converted;
}

bool readUnsigned32(PyObject* list, uint32_t& value) {
    return readLast(list, [&](PyObject* v) { return convertUnsigned32(v, value); });
}

bool readBool(PyObject* list, bool& value) {
    return readLast(list, [&](PyObject* v) { return convertBool(v, value); });
}

bool readList(PyObject* list, PyRef& value) {
    return readLast(list, [&](PyObject* v) {
        if (!PyList_Check(v)) return false;
        value = PyRef::borrow(v);
        return true;
    });
}

}  // namespace zy::bridge
