#include "session/SessionRegistry.h"

#include <cmath>
#include <cstdlib>

#include "bridge/LastError.h"
#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"
#include "host/ScriptLock.h"

namespace zy::session {

using bridge::ScriptFailure;
using bridge::ScriptFunction;
using host::PyRef;
using host::ScriptLock;

ObjectRegistry<ProtocolSession>& SessionRegistry() {
    // Never destroyed: a host thread or a script thread may still look a handle up while the
    // process exits.
    static auto* registry = new ObjectRegistry<ProtocolSession>();
    return *registry;
}

SessionRef FindSession(const void* handle) { return SessionRegistry().Find(handle); }

void DestroyObject(const void* handle) {
    SessionRef session = FindSession(handle);
    if (!session) {
        setLastError(LIBERR_BAD_HANDLE);
        return;
    }
    // Still registered while the script tears its side down: its notify calls find it.
    // Only the call that began the teardown ends the session: a second Destory of the same handle
    // on another thread would otherwise give the script object back while the first call still
    // waits for the interpreter, and the script would never hear of the teardown. The second call
    // finds a handle on its way out, as it would a moment later.
    if (session->DestroyScriptSide() != 0) {
        setLastError(LIBERR_BAD_HANDLE);
        return;
    }
    SessionRegistry().Remove(handle);
    session->ReleaseScriptObject();
}

void DestroyAll() {
    while (SessionRef session = SessionRegistry().First()) {
        if (session->m_bLogin.load() && !session->m_bDestroyed.load()) session->DestroyScriptSide();
        SessionRegistry().Remove(session.get());
        session->ReleaseScriptObject();
    }
}

void NotifySession(uint64_t identity, int kind, const char* text, size_t length) {
    if (SessionRef session = FindSession(reinterpret_cast<const void*>(static_cast<uintptr_t>(identity))))
        session->AppendMessage(kind, text, length);
}

std::string NormalizeProtocol(const char* protocol) {
    std::string name = protocol ? protocol : "";
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* known : {"ssh", "telnet", "ftp", "sftp", "mml", "wmi"})
        if (name == known) return name;
    return std::string();
}

int PortNumber(const std::string& text) {
    double value = std::strtod(text.c_str(), nullptr);
    if (std::isnan(value)) return 0;
    value = std::trunc(value);
    // Out of range has no meaning as a port; clamp instead of overflowing.
    if (value > 2147483647.0) return 2147483647;
    if (value < -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(value);
}

namespace {

void putText(PyObject* dict, const char* key, const std::optional<std::string>& value) {
    if (value) bridge::setItem(dict, key, bridge::bytesValue(*value).get());
}

PyRef loginDict(const LoginValues& v) {
    PyRef dict = bridge::newDict();
    putText(dict.get(), "host", v.host);
    if (v.port) bridge::setItem(dict.get(), "port", bridge::intValue(PortNumber(*v.port)).get());
    putText(dict.get(), "username", v.username);
    putText(dict.get(), "password", v.password);
    putText(dict.get(), "suusername", v.suusername);
    putText(dict.get(), "supassword", v.supassword);
    putText(dict.get(), "strPluginName", v.strPluginName);
    if (v.nMultihopRouteID != -1) bridge::setItem(dict.get(), "nMultihopRouteID", bridge::intValue(v.nMultihopRouteID).get());
    bridge::setItem(dict.get(), "loginorder", bridge::intValue(v.loginorder).get());
    putText(dict.get(), "sshkeyfile", v.sshkeyfile);
    putText(dict.get(), "sshkeypwd", v.sshkeypwd);
    if (v.suList) {
        PyRef list = bridge::newList();
        for (const auto& [user, password] : *v.suList) {
            PyRef pair = bridge::newList();
            bridge::append(pair.get(), bridge::bytesValue(user).get());
            bridge::append(pair.get(), bridge::bytesValue(password).get());
            bridge::append(list.get(), bridge::tupleOf(pair.get()).get());
        }
        bridge::setItem(dict.get(), "sulist", list.get());
    }
    return dict;
}

PyRef routeList(const std::vector<RouteHopValues>& route) {
    PyRef list = bridge::newList();
    for (const RouteHopValues& hop : route) {
        PyRef entry = bridge::newList();
        // The third text goes in twice: the script expects six elements.
        for (const std::string* text : {&hop.texts[0], &hop.texts[1], &hop.texts[2], &hop.texts[2], &hop.texts[3]})
            bridge::append(entry.get(), bridge::bytesValue(*text).get());
        bridge::append(entry.get(), bridge::intValue(hop.number).get());
        bridge::append(list.get(), entry.get());
    }
    return list;
}

}  // namespace

ProtocolSession* CreateSession(const LoginValues& values) {
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef O = bridge::newList();
        PyRef dict = loginDict(values);
        PyRef route = routeList(values.route);
        PyRef protocol = PyRef::steal(PyUnicode_FromStringAndSize(values.protocol.data(), static_cast<Py_ssize_t>(values.protocol.size())));
        if (!protocol) {
            PyErr_Clear();
            throw ScriptFailure();
        }
        int status = bridge::callScript(ScriptFunction::GetProtocolObject, {O.get(), protocol.get(), dict.get(), route.get()});
        int count = bridge::scriptLength(O.get());
        if (status != 0 || count == 0) return nullptr;
        PyRef object = bridge::popLast(O.get());
        if (!object) throw ScriptFailure();

        auto session = std::make_shared<ProtocolSession>(values.protocol, object, values.noObserver);
        ProtocolSession* handle = SessionRegistry().AddIfAbsent(session);
        if (!values.noObserver && !session->IsProtocol("ftp") && !session->IsProtocol("sftp")) {
            try {
                PyRef S = bridge::singletonList(object.get());
                PyRef identity = PyRef::steal(PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(handle)));
                if (!identity) {
                    PyErr_Clear();
                    throw ScriptFailure();
                }
                (void)bridge::callScript(ScriptFunction::SetProtocolObjectObserver, {S.get(), identity.get()});
            } catch (...) {
                setLastError(LIBERR_SCRIPT_FAILED);
            }
        }
        return handle;
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return nullptr;
    }
}

}  // namespace zy::session
