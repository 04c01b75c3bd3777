#pragma once
// A library object backed by a script object (a session, an HTTP download), and its teardown.
#include <atomic>
#include <utility>

#include "bridge/ScriptCall.h"
#include "bridge/ScriptObject.h"

namespace zy::bridge {

// The teardown runs once however many threads ask for it: the flag, the script's destroy
// function, the object given back. Shared by every kind of script-backed object.
class ScriptBacked {
public:
    ScriptBacked(const ScriptBacked&) = delete;
    ScriptBacked& operator=(const ScriptBacked&) = delete;

    // The script object as the script receives it. Interpreter held; throws ScriptFailure once
    // the object was given back.
    runtime::PyRef scriptArgument() const { return script_.argument(); }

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
        std::forward<Unregister>(unregister)();
        giveBack();
        return told ? Teardown::Ended : Teardown::ScriptFailed;
    }
    // Gives the script object back now, without a teardown (takes the interpreter itself).
    void giveBack() { script_.release(); }

protected:
    ScriptBacked(runtime::PyRef object, ScriptFunction destroy) : script_(std::move(object)), destroy_(destroy) {}
    ~ScriptBacked() = default;

private:
    bool callDestroy() {
        return runScript([&](ScriptScope& script) {
            runtime::PyRef argument = script_.argument();
            (void)script.call(destroy_, {argument.get()});
        });
    }

    ScriptObject script_;
    const ScriptFunction destroy_;  // called with the script object alone
    std::atomic<bool> destroyed_{false};
};

}  // namespace zy::bridge
