// What happens when the library is loaded into a process and unloaded from it.
#include "bridge/LastError.h"
#include "bridge/NotifyModule.h"
#include "bridge/ScriptCall.h"
#include "host/ZYPythonEnviroment.h"
#include "session/SessionRegistry.h"
#include "host/RuntimeLinkage.h"
#include "interface/LastErrorHolder.h"
#include "interface/LibraryState.h"
#include "platform/DebugOutput.h"
#include "platform/ModuleLocation.h"

namespace zy::interface {

namespace {

void storeLastError(int code) { LastErrorHolder::instance().set(code); }

__attribute__((constructor)) void onLoad() {
    LastErrorHolder::instance();
    platform::recordLibraryFile(reinterpret_cast<const void*>(&onLoad));
    platform::openDebugSink();
    host::promoteRuntimeSymbols();
    installLastErrorSink(&storeLastError);
    host::setStartHook(&bridge::prepareScriptCalls);
    host::setStopHook(&bridge::releaseScriptCalls);
    bridge::setNotifyHandler(&session::NotifySession);
    LibraryState::create();
    session::setMessageBufferMutex(LibraryState::instance()->readWriteMutex());
}

__attribute__((destructor)) void onUnload() {
    // Sessions still open are ended as UninitializeLib would end them (while a runtime runs);
    // a running environment is left running: a host that unloads without UninitializeLib keeps
    // its interpreter.
    try {
        session::DestroyAll();
    } catch (...) {
    }
    bridge::setNotifyHandler(nullptr);
    session::setMessageBufferMutex(nullptr);
    LibraryState::destroy();
    platform::closeDebugSink();
    LastErrorHolder::instance().closeMutex();
}

}  // namespace
}  // namespace zy::interface
