// What happens when the library is loaded into a process and unloaded from it.
#include <type_traits>

#include "bridge/NotifyModule.h"
#include "bridge/ScriptCall.h"
#include "runtime/LibraryState.h"
#include "runtime/RuntimeLinkage.h"
#include "runtime/ZYPythonEnviroment.h"
#include "http/Download.h"
#include "interface/LastErrorHolder.h"
#include "interface/ZYProtocol.h"
#include "platform/DebugOutput.h"
#include "platform/ModuleLocation.h"
#include "platform/ThreadExit.h"
#include "session/SessionRegistry.h"

namespace zy::interface {

namespace {

// A handle is a serial number, compared and never followed: the public handle types stay
// incomplete inside the library (seen here with every layer below), so that the compiler refuses
// a dereference of one.
template <typename T, typename = void>
struct Complete : std::false_type {};
template <typename T>
struct Complete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};
static_assert(!Complete<ProtocolSession>::value && !Complete<HttpObject>::value,
              "a library type carries the name of a public handle");

// Shut-down, after the calls in flight have ended: sessions end (the script is told about those
// that logged in) and HTTP objects, which outlive the module, give their script objects back.
// False when the script's teardown of a session failed.
bool endScriptObjects() {
    const LibError sessions = session::DestroyAll();
    http::orphanAll();
    return sessions == LIBERR_NONE;
}

__attribute__((constructor)) void onLoad() {
    platform::recordLibraryFile(reinterpret_cast<const void*>(&onLoad));
    platform::openDebugSink();
    runtime::promoteRuntimeSymbols();
    runtime::ZYPythonEnviroment::setStartHook(&bridge::prepareScriptCalls);
    runtime::ZYPythonEnviroment::setStopHook(&bridge::releaseScriptCalls);
    runtime::LibraryState::instance().setBeforeStopHook(&endScriptObjects);
    bridge::setNotifyHandler(&session::notifySession);
}

__attribute__((destructor)) void onUnload() {
    // Sessions still open are ended as UninitializeLib would end them (while a runtime runs); a
    // running library leaves its runtime running: a host that unloads without UninitializeLib
    // keeps its interpreter.
    try {
        (void)session::DestroyAll();  // no one to tell at unload
    } catch (const platform::ThreadExit&) {
        throw;
    } catch (...) {
    }
    bridge::setNotifyHandler(nullptr);
    runtime::LibraryState::instance().unload();
    platform::closeDebugSink();
}

}  // namespace
}  // namespace zy::interface
