// The session exports: creation, login, commands, received text, teardown.
#include "bridge/NotifyModule.h"
#include "interface/ExportGuard.h"
#include "interface/Records.h"
#include "interface/ZYProtocol.h"

using namespace zy::interface;
using zy::session::LoginValues;
using zy::session::Session;
using zy::session::SessionRef;

namespace {

// Login's own answers, besides the script's status.
enum LoginAnswer : int {
    // These answers share the return value with the script's status, which Login passes on
    // unchanged.
    kLoginBadHandle = 1,
    // Given in two cases: the first look finds the session logged in, or login() comes back
    // without a status.
    kLoginAlreadyLoggedIn = 2,
    kLoginNotInitialized = 5,
    kLoginScriptFailed = 6,
};

// SendRawCmd's own answers, besides the script's status.
enum RawCmdAnswer : int {
    // These too share the return value with the script's status. The answers 4 to 6 are refusals
    // by the session, and SendRawCmd stores no last error for them.
    kRawScriptFailed = 1,
    kRawNotInitialized = 2,
    kRawBadHandle = 3,
    kRawNotLoggedIn = 4,
    kRawNoObserver = 5,
    kRawWrongProtocol = 6,
};

// Copies the hops into strings of the library's own, so the route does not depend on the host's
// array afterwards. A null text becomes the empty text; a null array or a count of 0 or less gives
// an empty route.
std::vector<zy::session::RouteHopValues> copyRoute(RouteHop** hops, int count) {
    std::vector<zy::session::RouteHopValues> route;
    if (count <= 0 || !hops) return route;
    // The order of the hops is kept and holes close up: with a count of 3 and the entries A, null,
    // B, the route holds A and B.
    for (int i = 0; i < count; ++i) {
        if (!hops[i]) continue;  // a hole in the caller's array is skipped, never followed
        zy::session::RouteHopValues hop;
        hop.texts[0] = copyText(hops[i]->hopText0);
        hop.texts[1] = copyText(hops[i]->hopText1);
        hop.texts[2] = copyText(hops[i]->hopText2);
        hop.texts[3] = copyText(hops[i]->hopText3);
        hop.number = hops[i]->hopNumber;
        route.push_back(std::move(hop));
    }
    return route;
}

// The login texts of both creation paths, as the host gave them.
struct LoginTexts {
    // Both creation paths fill this struct by position, and most neighbours have the same type. A
    // member moved here without the same change in both lists would still compile and put a value
    // in the wrong place. The pointers are borrowed from the host.
    const char* protocol;
    const char* host;
    const char* port;
    const char* username;
    const char* password;
    const char* suusername;
    const char* supassword;
    const char* strPluginName;
    const char* sshkeyfile;
    const char* sshkeypwd;
    int nMultihopRouteID;
    int loginorder;
    RouteHop** routeHops;
    int routeHopCount;
};

// The protocol check (LIBERR_BAD_PROTOCOL), the login values filled in once, the script's
// session; `suList` only from a parameter block.
ProtocolSession* createFromLogin(const LoginTexts& t, bool noObserver, std::optional<std::vector<std::pair<std::string, std::string>>> suList) {
    LoginValues values;
    // An empty result means the protocol is not accepted. It is tested before any other value is
    // copied.
    values.protocol = zy::session::normalizeProtocol(t.protocol);
    if (values.protocol.empty()) {
        setLastError(zy::LIBERR_BAD_PROTOCOL);
        return nullptr;
    }
    // In these values a null stays absent and differs from the empty text, unlike in the route,
    // where both become the empty text.
    values.host = optionalText(t.host);
    values.port = optionalText(t.port);
    values.username = optionalText(t.username);
    values.password = optionalText(t.password);
    values.suusername = optionalText(t.suusername);
    values.supassword = optionalText(t.supassword);
    values.strPluginName = optionalText(t.strPluginName);
    values.nMultihopRouteID = t.nMultihopRouteID;
    values.loginorder = t.loginorder;
    values.sshkeyfile = optionalText(t.sshkeyfile);
    values.sshkeypwd = optionalText(t.sshkeypwd);
    values.route = copyRoute(t.routeHops, t.routeHopCount);
    // No value means that the caller could not give a list (GetProtocolObject2); an empty vector
    // means that a parameter block came without usable entries.
    values.suList = std::move(suList);
    values.noObserver = noObserver;
    // createSession's code goes to the last error, and handle 0 becomes the null pointer.
    return pointerOf<ProtocolSession>(report(zy::session::createSession(values)));
}

}  // namespace

extern "C" {

ZY_API ProtocolSession* GetProtocolObject2(const char* protocol, const char* host, const char* port, const char* username,
                                           const char* password, const char* suusername, const char* supassword,
                                           int nMultihopRouteID, RouteHop** routeHops, int routeHopCount,
                                           const char* strPluginName, bool noObserver, int loginorder,
                                           const char* sshkeyfile, const char* sshkeypwd) {
    return guarded<ProtocolSession*>(nullptr, [&]() -> ProtocolSession* {
        clearLastError();
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        // Listed in the order of LoginTexts, which is not the order of this function's parameters:
        // strPluginName and the ssh values come before the numbers.
        const LoginTexts texts{protocol,      host,       port,      username,         password,   suusername,
                               supassword,    strPluginName, sshkeyfile, sshkeypwd,     nMultihopRouteID,
                               loginorder,    routeHops,  routeHopCount};
        return createFromLogin(texts, noObserver, std::nullopt);
    });
}

ZY_API ProtocolSession* GetProtocolObject(const char* protocol, const char* host, const char* port, const char* username,
                                          const char* password, const char* suusername, const char* supassword,
                                          int nMultihopRouteID, RouteHop** routeHops, int routeHopCount,
                                          const char* strPluginName, bool noObserver) {
    // The shorter form fixes loginorder at 1 and leaves both ssh key values absent. It needs no
    // guard or initialised test of its own, as GetProtocolObject2 has both.
    return GetProtocolObject2(protocol, host, port, username, password, suusername, supassword, nMultihopRouteID,
                              routeHops, routeHopCount, strPluginName, noObserver, 1, nullptr, nullptr);
}

ZY_API ProtocolSession* GetProtocolObjectEx(LoginParams* params) {
    return guarded<ProtocolSession*>(nullptr, [&]() -> ProtocolSession* {
        clearLastError();
        // A null block is answered before the other tests, so the host gets null with the last
        // error left at 0.
        if (!params) return nullptr;
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        // The version is the first field read; no other field is touched unless it is 1.
        if (params->version != 1) {
            setLastError(zy::LIBERR_BAD_PARAM_VERSION);
            return nullptr;
        }
        // Null entries are skipped, and a null user or password becomes the empty text. The list
        // is handed on even when it stays empty.
        std::vector<std::pair<std::string, std::string>> suList;
        if (params->suCount > 0 && params->suList) {
            for (int i = 0; i < params->suCount; ++i) {
                const SuCredential* credential = params->suList[i];
                if (!credential) continue;
                suList.emplace_back(copyText(credential->suUser), copyText(credential->suPassword));
            }
        }
        const LoginParams& p = *params;
        // Again by position, in the order of LoginTexts. Here loginorder and the ssh key values
        // come from the block.
        const LoginTexts texts{p.protocol,   p.host,          p.port,       p.username,         p.password,
                               p.suusername, p.supassword,    p.strPluginName, p.sshkeyfile,   p.sshkeypwd,
                               p.nMultihopRouteID, p.loginorder, p.routeHops, p.routeHopCount};
        // No observer: SendRawCmd is refused for these sessions.
        return createFromLogin(texts, true, std::move(suList));
    });
}

ZY_API int Login(ProtocolSession* handle) {
    return guarded<int>(kLoginScriptFailed, [&]() -> int {
        clearLastError();
        if (!libraryInitialized()) return kLoginNotInitialized;
        // The logged-in answer, the common case, without taking a reference to the session.
        const std::optional<bool> loggedIn =
            zy::session::SessionRegistry().visit(handleOf(handle), [](const Session& s) { return s.loggedIn(); });
        // visit gives no value when the handle is not registered, which differs from a value of
        // false for a session that is not logged in.
        if (!loggedIn) {
            setLastError(zy::LIBERR_BAD_HANDLE);
            return kLoginBadHandle;
        }
        if (*loggedIn) return kLoginAlreadyLoggedIn;
        // Another thread may have destroyed the session since the visit, so this lookup can fail
        // although the first one succeeded. The reference then keeps the session in memory
        // throughout the login.
        SessionRef session = lookUpSession(handle);
        if (!session) return kLoginBadHandle;
        const zy::Outcome<std::optional<int>> outcome = session->login();
        if (outcome.code != zy::LIBERR_NONE) {
            setLastError(outcome.code);
            return kLoginScriptFailed;
        }
        // login() without a status means that the session was already logged in by the time it
        // ran, for instance through another thread after the visit above.
        return outcome.value ? *outcome.value : kLoginAlreadyLoggedIn;
    });
}

ZY_API CmdResult* SendCmd(ProtocolSession* handle, const char* command, int intValue1, int intValue2,
                          const char** textList1, int textCount1, const char* lineEnd, float floatValue,
                          const char** textList2, int textCount2) {
    return guarded<CmdResult*>(nullptr, [&]() -> CmdResult* {
        clearLastError();
        // The texts are read straight from the host's memory during the call.
        Session::CommandArguments arguments;
        arguments.command = command;
        // A null or empty line end is replaced by "\r\n", so a host cannot ask for a command
        // without a line end.
        arguments.lineEnd = lineEnd && *lineEnd ? lineEnd : "\r\n";
        arguments.textList1 = textList1;
        arguments.textCount1 = textCount1;
        arguments.textList2 = textList2;
        arguments.textCount2 = textCount2;
        arguments.intValue1 = intValue1;
        arguments.intValue2 = intValue2;
        arguments.floatValue = floatValue;
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        SessionRef session = lookUpSession(handle);
        // report stores sendCmd's code before the record is made. The reference in session lasts
        // until the return, so a Destory on another thread cannot free the object during the
        // command.
        return session ? makeCmdResult(report(session->sendCmd(arguments))) : nullptr;
    });
}

ZY_API int SendRawCmd(ProtocolSession* handle, const char* command) {
    return guarded<int>(kRawScriptFailed, [&]() -> int {
        clearLastError();
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return kRawNotInitialized;
        }
        SessionRef session = lookUpSession(handle);
        if (!session) return kRawBadHandle;
        const zy::Outcome<Session::RawAnswer> outcome = session->sendRawCmd(command);
        // The outcome is read in three steps: a code means the call failed, a refusal means the
        // session declined the command, and otherwise the script's status is the answer.
        if (outcome.code != zy::LIBERR_NONE) {
            setLastError(outcome.code);
            return kRawScriptFailed;
        }
        if (!outcome.value.refusal) return outcome.value.status;
        // With no default label, a compiler can warn when RawRefusal gains a value that is not
        // mapped here.
        switch (*outcome.value.refusal) {
            case Session::RawRefusal::WrongProtocol: return kRawWrongProtocol;
            case Session::RawRefusal::NotLoggedIn: return kRawNotLoggedIn;
            case Session::RawRefusal::NoObserver: return kRawNoObserver;
        }
        return kRawScriptFailed;  // not reached: every refusal is named above
    });
}

ZY_API void Destory(ProtocolSession* handle) {
    guardedVoid([&] {
        clearLastError();
        // The code runs on after this: the session is torn down even when the library is not
        // running. LIBERR_NOT_INITIALIZED stays as the last error unless DestroyObject brings a
        // code of its own, which replaces it.
        if (!libraryInitialized()) setLastError(zy::LIBERR_NOT_INITIALIZED);
        report(zy::session::DestroyObject(handleOf(handle)));
    });
}

ZY_API CmdResult* RecvCmdMsg(ProtocolSession* handle) {
    return guarded<CmdResult*>(nullptr, [&]() -> CmdResult* {
        clearLastError();
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        // An empty buffer, the common case, answers without taking a reference to the session.
        const std::optional<bool> waiting =
            zy::session::SessionRegistry().visit(handleOf(handle), [](const Session& s) { return s.hasMessages(); });
        // No value means an unknown handle; false means a known session with nothing to read.
        if (!waiting) {
            setLastError(zy::LIBERR_BAD_HANDLE);
            return nullptr;
        }
        // Null with the last error at 0 tells the host that no text is waiting, so polling an idle
        // session does not look like a failure.
        if (!*waiting) return nullptr;
        // Looked up again because the visit kept no reference and the session may be gone by now;
        // lookUpSession then stores LIBERR_BAD_HANDLE.
        SessionRef session = lookUpSession(handle);
        return session ? makeCmdResult(session->takeMessages()) : nullptr;
    });
}

ZY_API void initZYProtocol(void) {
    // The last error is not cleared here, so a code from an earlier call survives unless an
    // exception replaces it with LIBERR_SCRIPT_FAILED.
    guardedVoid([] { zy::bridge::registerModuleIfHolding(); });
}

}  // extern "C"
