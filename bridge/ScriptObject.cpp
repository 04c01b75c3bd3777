#include "bridge/ScriptObject.h"

#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"
#include "host/ScriptLock.h"

namespace zy::bridge {

ScriptObject::~ScriptObject() {
    if (object_) release();
    if (object_) (void)object_.release();  // the runtime is gone: nothing to give it back to
}

host::PyRef ScriptObject::argument() const {
    if (!object_) throw ScriptFailure();
    return singletonList(object_.get());
}

void ScriptObject::release() {
    host::ScriptLock lock;
    if (lock.held()) object_.reset();
}

}  // namespace zy::bridge
