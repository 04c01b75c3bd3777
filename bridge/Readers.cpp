#include "bridge/Readers.h"

#include <climits>
#include <cstring>
#include <memory>

#include "bridge/LastError.h"
#include "platform/CodePage.h"

namespace zy::bridge {

using host::PyRef;

PyRef popLast(PyObject* list) {
    if (!list || !PyList_Check(list)) return PyRef();
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) return PyRef();
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, n - 1));
    if (PyList_SetSlice(list, n - 1, n, nullptr) != 0) {
        PyErr_Clear();
        return PyRef();
    }
    return item;
}

bool textOf(PyObject* value, std::string& text) {
    if (PyUnicode_Check(value)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(value) != 0) {
            PyErr_Clear();
            return false;
        }
#endif
        if (PyUnicode_IS_ASCII(value)) {
            const char* data = static_cast<const char*>(PyUnicode_DATA(value));
            Py_ssize_t n = PyUnicode_GET_LENGTH(value);
            const void* nul = std::memchr(data, 0, static_cast<size_t>(n));
            text.assign(data, nul ? static_cast<const char*>(nul) - data : n);
            return true;
        }
        struct FreeUnits {
            void operator()(Py_UCS4* p) const { PyMem_Free(p); }
        };
        std::unique_ptr<Py_UCS4, FreeUnits> units(PyUnicode_AsUCS4Copy(value));
        if (!units) {
            PyErr_Clear();
            return false;
        }
        text = platform::toLocaleCharset(reinterpret_cast<const uint32_t*>(units.get()),
                                         static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
        return true;
    }
    if (PyBytes_Check(value)) {
        const char* data = PyBytes_AS_STRING(value);
        text.assign(data, std::strlen(data));
        return true;
    }
    return false;
}

namespace {

// The common steps of every reader: take the last element, convert, store only on success.
template <typename Convert>
bool readLast(PyObject* list, Convert&& convert) {
    bool ok = false;
    try {
        PyRef item = popLast(list);
        ok = item && convert(item.get());
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        PyErr_Clear();
        setLastError(LIBERR_SCRIPT_FAILED);
    }
    return ok;
}

bool int32Of(PyObject* value, int& out) {
    if (!PyLong_Check(value)) return false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (overflow || v < INT_MIN || v > INT_MAX || (v == -1 && PyErr_Occurred())) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

bool readText(PyObject* list, std::string& text) {
    return readLast(list, [&](PyObject* v) {
        std::string converted;
        if (!PyUnicode_Check(v) && !PyBytes_Check(v)) return true;  // not text: unchanged
        if (!textOf(v, converted)) return false;
        text.swap(converted);
        return true;
    });
}

bool readBytes(PyObject* list, std::string& bytes) {
    return readLast(list, [&](PyObject* v) {
        if (!PyBytes_Check(v)) return false;
        bytes.assign(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
        return true;
    });
}

bool readInt(PyObject* list, int& value) {
    return readLast(list, [&](PyObject* v) { return int32Of(v, value); });
}

bool readUnsigned32(PyObject* list, uint32_t& value) {
    return readLast(list, [&](PyObject* v) {
        if (!PyLong_Check(v)) return false;
        unsigned long long u = PyLong_AsUnsignedLongLong(v);  // raises for negative values
        if (PyErr_Occurred() || u > 0xFFFFFFFFull) return false;
        value = static_cast<uint32_t>(u);
        return true;
    });
}

bool readFloat(PyObject* list, float& value) {
    return readLast(list, [&](PyObject* v) {
        if (!PyLong_Check(v) && !PyFloat_Check(v)) return false;
        double d = PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return false;
        value = static_cast<float>(d);
        return true;
    });
}

bool readBool(PyObject* list, bool& value) {
    return readLast(list, [&](PyObject* v) {
        if (!PyLong_Check(v)) return false;  // a bool is an int
        int truth = PyObject_IsTrue(v);
        if (truth < 0) return false;
        value = truth != 0;
        return true;
    });
}

bool readList(PyObject* list, PyRef& value) {
    return readLast(list, [&](PyObject* v) {
        if (!PyList_Check(v)) return false;
        value = PyRef::borrow(v);
        return true;
    });
}

}  // namespace zy::bridge
