#pragma once
// The script's side of a library object (a session, an HTTP download): one reference, used and
// given back only with the interpreter held, and never touched once its runtime has stopped.
#include <Python.h>

#include <atomic>

#include "bridge/ScriptCall.h"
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

// A library object backed by a script object, and its teardown, which runs once however many
// threads ask for it: the flag, the script's destroy function, the object given back.
class ScriptBacked {
public:
    ScriptBacked(const ScriptBacked&) = delete;
    ScriptBacked& operator=(const ScriptBacked&) = delete;

    // The script object as the script receives it. Interpreter held; throws ScriptFailure once
    // the object was given back.
    host::PyRef scriptArgument() const { return script_.argument(); }
    // Whether a teardown began (it may still be under way on another thread).
    bool teardownBegun() const { return destroyed_.load(); }

    enum class Teardown { Ended, ScriptFailed, BegunElsewhere };
    // The first call alone goes on: it tells the script (when `tellScript`), runs `unregister`
    // (the handle stays registered while the script tears its side down: the script's calls
    // back still find it), then gives the script object back, now rather than when the last user
    // lets go. ScriptFailed: the script's destroy failed, the object ended all the same. Every
    // later call answers BegunElsewhere and changes nothing.
    template <typename Unregister>
    Teardown teardown(bool tellScript, Unregister&& unregister) {
        if (destroyed_.exchange(true)) return Teardown::BegunElsewhere;
        const bool told = !tellScript || callDestroy();
        unregister();
        giveBack();
        return told ? Teardown::Ended : Teardown::ScriptFailed;
    }
    // Gives the script object back now, without a teardown (takes the interpreter itself).
    void giveBack() { script_.release(); }

protected:
    ScriptBacked(host::PyRef object, ScriptFunction destroy) : script_(std::move(object)), destroy_(destroy) {}
    ~ScriptBacked() = default;

private:
    bool callDestroy();

    ScriptObject script_;
    const ScriptFunction destroy_;  // called with the script object alone
    std::atomic<bool> destroyed_{false};
};

}  // namespace zy::bridge
