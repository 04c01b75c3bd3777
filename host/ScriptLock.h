#pragma once
#include "host/ZYPythonEnviroment.h"

namespace zy::host {

// Scoped, nestable acquisition of the interpreter for the calling thread. Only the outermost
// acquisition on a thread takes the interpreter lock; nested ones count.
class ScriptLock {
public:
    // The initialised library's environment.
    ScriptLock();
    // A given environment (start-up and shut-down, before or after it is the active one).
    explicit ScriptLock(ZYPythonEnviroment* environment);
    ~ScriptLock();
    ScriptLock(const ScriptLock&) = delete;
    ScriptLock& operator=(const ScriptLock&) = delete;

    // False when there is no environment, its runtime is stopped, or shut-down has closed the
    // runtime to this thread: the caller must not touch the runtime.
    bool held() const { return environment_ != nullptr; }
    ZYPythonEnviroment* environment() const { return environment_; }

private:
    void acquire(ZYPythonEnviroment* given, bool useActive);

    ZYPythonEnviroment* environment_ = nullptr;
    bool gated_ = false;
};

}  // namespace zy::host
