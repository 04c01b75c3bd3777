#pragma once
// The script's side of a library object (a session, an HTTP download): one reference, used and
// given back only with the interpreter held, and never touched once its runtime has stopped.
#include <Python.h>

#include "host/PyRef.h"

namespace zy::bridge {

class ScriptObject {
public:
    explicit ScriptObject(host::PyRef object) : object_(std::move(object)) {}
    // Gives the reference back if it is still held (taking the interpreter); with no runtime to
    // give it to, it is dropped untouched.
    ~ScriptObject();
    ScriptObject(const ScriptObject&) = delete;
    ScriptObject& operator=(const ScriptObject&) = delete;

    // A new one-element list holding the object, as the script receives it. Interpreter held;
    // throws ScriptFailure once the object was given back.
    host::PyRef argument() const;
    // Gives the reference back now (takes the interpreter itself).
    void release();

private:
    host::PyRef object_;  // read and written only with the interpreter held
};

}  // namespace zy::bridge
