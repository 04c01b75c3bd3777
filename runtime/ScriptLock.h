#pragma once

namespace zy::runtime {

class ZYPythonEnviroment;

// Scoped, nestable acquisition of the interpreter for the calling thread. Only the outermost
// acquisition on a thread takes the interpreter lock; a nested one counts, unless the runtime
// gave the lock up in between (ctypes.CDLL releases it around every foreign call, so a script
// that calls an export back arrives without it): then it takes the lock back with the thread's
// own state and gives it up again at its end.
class [[nodiscard]] ScriptLock {
public:
    // The running library's environment, through the call gate.
    ScriptLock();
    // A given environment, by its own start-up and shut-down once it found its runtime usable.
    explicit ScriptLock(ZYPythonEnviroment* environment);
    ~ScriptLock();
    ScriptLock(const ScriptLock&) = delete;
    ScriptLock& operator=(const ScriptLock&) = delete;

    // False when there is no environment, the runtime cannot be entered, or shut-down has closed
    // the runtime to this thread: the caller must not touch the runtime.
    bool held() const { return environment_ != nullptr; }
    ZYPythonEnviroment* environment() const { return environment_; }

private:
    void acquire(ZYPythonEnviroment* given);

    ZYPythonEnviroment* environment_ = nullptr;
    bool outermost_ = false;
    bool passedCallGate_ = false;
    bool retaken_ = false;
};

// Whether this thread is inside a script operation (holds a ScriptLock).
bool insideScriptLock();

}  // namespace zy::runtime
