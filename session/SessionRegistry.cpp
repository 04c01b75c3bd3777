#include "session/SessionRegistry.h"

#include <cmath>
#include <cstdlib>

#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"
#include "platform/ThreadExit.h"

namespace zy::session {

using bridge::ScriptFailure;
using bridge::ScriptFunction;
using bridge::ScriptScope;
using runtime::PyRef;


SessionRef findSession(Handle handle) { return SessionRegistry().find(handle); }

LibError DestroyObject(Handle handle) {
    SessionRef session = findSession(handle);
    if (!session) return LIBERR_BAD_HANDLE;
    // Still registered while the script tears its side down: its notify calls find it. Only the
    // call that began the teardown ends the session: a second Destory of the same handle on
    // another thread would otherwise give the script object back while the first call still
    // waits for the interpreter. The second call finds a handle on its way out, as it would a
    // moment later.
    switch (session->teardown(true, [&] { SessionRegistry().remove(handle); })) {
        case Session::Teardown::Ended: return LIBERR_NONE;
        case Session::Teardown::ScriptFailed: return LIBERR_SCRIPT_FAILED;
        case Session::Teardown::BegunElsewhere: break;
    }
    return LIBERR_BAD_HANDLE;
}

LibError DestroyAll() {
    LibError code = LIBERR_NONE;
    while (auto first = SessionRegistry().first()) {
        const SessionRef& session = first->second;
        const Handle handle = first->first;
        auto unregister = [&] { SessionRegistry().remove(handle); };
        switch (session->teardown(session->loggedIn(), unregister)) {
            case Session::Teardown::Ended: break;
            case Session::Teardown::ScriptFailed: code = LIBERR_SCRIPT_FAILED; break;
            case Session::Teardown::BegunElsewhere:
                // Another thread's Destory is under way: the session goes now all the same.
                unregister();
                session->giveBack();
                break;
        }
    }
    return code;
}

void notifySession(uint64_t identity, int kind, const char* text, size_t length) {
    if (SessionRef session = findSession(identity)) session->appendMessage(kind, text, length);
}

std::string normalizeProtocol(const char* protocol) {
    std::string name = protocol ? protocol : "";
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* known : {"ssh", "telnet", "ftp", "sftp", "mml", "wmi"})
        if (name == known) return name;
    return std::string();
}

int portNumber(const std::string& text) {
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
    if (v.port) bridge::setItem(dict.get(), "port", bridge::intValue(portNumber(*v.port)).get());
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

Outcome<Handle> createSession(const LoginValues& values) {
    Outcome<Handle> out;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef O = bridge::newList();
        PyRef dict = loginDict(values);
        PyRef route = routeList(values.route);
        PyRef protocol = PyRef::steal(
            PyUnicode_FromStringAndSize(values.protocol.data(), static_cast<Py_ssize_t>(values.protocol.size())));
        if (!protocol) throw ScriptFailure();
        const int status = script.call(ScriptFunction::GetProtocolObject, {O.get(), protocol.get(), dict.get(), route.get()});
        const int count = script.length(O.get());
        if (status != 0 || count == 0) return;  // refused: code 0
        PyRef object = bridge::popLast(O.get());
        if (!object) throw ScriptFailure();

        auto session = std::make_shared<Session>(values.protocol, std::move(object), values.noObserver);
        // Registered inside the script operation: shut-down, which waits for it, finds it.
        out.value = SessionRegistry().add(session);
        if (!values.noObserver && !session->isFtp() && !session->isSftp()) {
            try {
                PyRef S = session->scriptArgument();
                PyRef identity = PyRef::steal(PyLong_FromUnsignedLongLong(out.value));
                if (!identity) throw ScriptFailure();
                (void)script.call(ScriptFunction::SetProtocolObjectObserver, {S.get(), identity.get()});
            } catch (const platform::ThreadExit&) {
                throw;
            } catch (...) {
                PyErr_Clear();
                out.code = LIBERR_SCRIPT_FAILED;
            }
        }
    });
    if (!ran) return {0, LIBERR_SCRIPT_FAILED};
    return out;
}

}  // namespace zy::session
