// What happens when the library is loaded into a process and unloaded from it.
#include "bridge/LastError.h"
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
    LibraryState::create();
}

__attribute__((destructor)) void onUnload() {
    // A running environment is left running: a host that unloads without UninitializeLib keeps
    // its interpreter.
    LibraryState::destroy();
    platform::closeDebugSink();
}

}  // namespace
}  // namespace zy::interface
