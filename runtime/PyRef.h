#pragma once
// Owner of one reference to a Python object: every reference the library holds lives in one.
#include <Python.h>

#include <utility>

namespace zy::runtime {

namespace threads {
bool thisThreadHolds();  // runtime/ThreadStates.h
}  // namespace threads

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (may be null).
    static PyRef steal(PyObject* o) { return PyRef(o); }
    // Adds a reference to a borrowed one.
    static PyRef borrow(PyObject* o) {
        Py_XINCREF(o);
        return PyRef(o);
    }
    // Given back only by a thread that holds the interpreter, as every owner does, except one
    // that the runtime ends while it waits for the interpreter (it unwinds without it): its
    // references are left to the runtime that is going away.
    ~PyRef() {
        if (obj_ && threads::thisThreadHolds()) Py_DECREF(obj_);
    }
    PyRef(const PyRef& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(obj_, nullptr); }
    void reset() { PyRef().swap(*this); }
    void swap(PyRef& other) noexcept { std::swap(obj_, other.obj_); }

private:
    explicit PyRef(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

}  // namespace zy::runtime
