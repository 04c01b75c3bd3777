// The session exports: creation, login, commands, received text, teardown.
#include "bridge/NotifyModule.h"
#include "interface/ExportGuard.h"
#include "interface/Records.h"
#include "interface/ZYProtocol.h"
#include "interface/SessionLookup.h"

using namespace zy::interface;
using zy::session::LoginValues;
using zy::session::SessionRef;

namespace {

std::vector<std::string> copyTextList(const char** texts, int count) {
    std::vector<std::string> out;
    if (count <= 0 || !texts) return out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(copyText(texts[i]));
    return out;
}

std::vector<zy::session::RouteHopValues> copyRoute(RouteHop** hops, int count) {
    std::vector<zy::session::RouteHopValues> route;
    if (count <= 0 || !hops) return route;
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
            LastErrorHolder::instance().set(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        LoginValues values;
        values.protocol = zy::session::NormalizeProtocol(protocol);
        if (values.protocol.empty()) {
            LastErrorHolder::instance().set(zy::LIBERR_BAD_PROTOCOL);
            return nullptr;
        }
        values.host = optionalText(host);
        values.port = optionalText(port);
        values.username = optionalText(username);
        values.password = optionalText(password);
        values.suusername = optionalText(suusername);
        values.supassword = optionalText(supassword);
        values.strPluginName = optionalText(strPluginName);
        values.nMultihopRouteID = nMultihopRouteID;
        values.loginorder = loginorder;
        values.sshkeyfile = optionalText(sshkeyfile);
        values.sshkeypwd = optionalText(sshkeypwd);
        values.route = copyRoute(routeHops, routeHopCount);
        values.noObserver = noObserver;
        return zy::session::CreateSession(values);
    });
}

ZY_API ProtocolSession* GetProtocolObject(const char* protocol, const char* host, const char* port, const char* username,
                                          const char* password, const char* suusername, const char* supassword,
                                          int nMultihopRouteID, RouteHop** routeHops, int routeHopCount,
                                          const char* strPluginName, bool noObserver) {
    return GetProtocolObject2(protocol, host, port, username, password, suusername, supassword, nMultihopRouteID,
                              routeHops, routeHopCount, strPluginName, noObserver, 1, nullptr, nullptr);
}

ZY_API ProtocolSession* GetProtocolObjectEx(LoginParams* params) {
    return guarded<ProtocolSession*>(nullptr, [&]() -> ProtocolSession* {
        clearLastError();
        if (!params) return nullptr;
        if (!libraryInitialized()) {
            LastErrorHolder::instance().set(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        if (params->version != 1) {
            LastErrorHolder::instance().set(zy::LIBERR_BAD_PARAM_VERSION);
            return nullptr;
        }
        LoginValues values;
        values.protocol = zy::session::NormalizeProtocol(params->protocol);
        if (values.protocol.empty()) {
            LastErrorHolder::instance().set(zy::LIBERR_BAD_PROTOCOL);
            return nullptr;
        }
        values.host = optionalText(params->host);
        values.port = optionalText(params->port);
        values.username = optionalText(params->username);
        values.password = optionalText(params->password);
        values.suusername = optionalText(params->suusername);
        values.supassword = optionalText(params->supassword);
        values.strPluginName = optionalText(params->strPluginName);
        values.nMultihopRouteID = params->nMultihopRouteID;
        values.loginorder = params->loginorder;
        values.sshkeyfile = optionalText(params->sshkeyfile);
        values.sshkeypwd = optionalText(params->sshkeypwd);
        values.route = copyRoute(params->routeHops, params->routeHopCount);
        values.suList.emplace();
        if (params->suCount > 0 && params->suList) {
            for (int i = 0; i < params->suCount; ++i) {
                const SuCredential* credential = params->suList[i];
                if (!credential) continue;
                values.suList->emplace_back(copyText(credential->suUser), copyText(credential->suPassword));
            }
        }
        values.noObserver = true;
        return zy::session::CreateSession(values);
    });
}

ZY_API int Login(ProtocolSession* handle) {
    return guarded(6, [&] {
        clearLastError();
        if (!libraryInitialized()) return 5;
        SessionRef session = lookUpSession(handle);
        return session ? session->Login() : 1;
    });
}

ZY_API CmdResult* SendCmd(ProtocolSession* handle, const char* command, int intValue1, int intValue2,
                          const char** textList1, int textCount1, const char* lineEnd, float floatValue,
                          const char** textList2, int textCount2) {
    return guarded<CmdResult*>(nullptr, [&]() -> CmdResult* {
        clearLastError();
        ProtocolSession::CommandArguments arguments;
        arguments.command = copyText(command);
        arguments.lineEnd = copyText(lineEnd);
        if (arguments.lineEnd.empty()) arguments.lineEnd = "\r\n";
        arguments.textList1 = copyTextList(textList1, textCount1);
        arguments.textList2 = copyTextList(textList2, textCount2);
        arguments.intValue1 = intValue1;
        arguments.intValue2 = intValue2;
        arguments.floatValue = floatValue;
        if (!libraryInitialized()) {
            LastErrorHolder::instance().set(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        SessionRef session = lookUpSession(handle);
        return session ? makeCmdResult(session->SendCmd(arguments)) : nullptr;
    });
}

ZY_API int SendRawCmd(ProtocolSession* handle, const char* command) {
    return guarded(1, [&] {
        clearLastError();
        const std::string text = copyText(command);
        if (!libraryInitialized()) {
            LastErrorHolder::instance().set(zy::LIBERR_NOT_INITIALIZED);
            return 2;
        }
        SessionRef session = lookUpSession(handle);
        return session ? session->SendRawCmd(text) : 3;
    });
}

ZY_API void Destory(ProtocolSession* handle) {
    guardedVoid([&] {
        clearLastError();
        if (!libraryInitialized()) LastErrorHolder::instance().set(zy::LIBERR_NOT_INITIALIZED);
        zy::session::DestroyObject(handle);
    });
}

ZY_API CmdResult* RecvCmdMsg(ProtocolSession* handle) {
    return guarded<CmdResult*>(nullptr, [&]() -> CmdResult* {
        clearLastError();
        if (!libraryInitialized()) {
            LastErrorHolder::instance().set(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        SessionRef session = lookUpSession(handle);
        return session ? makeCmdResult(session->TakeMessages()) : nullptr;
    });
}

ZY_API void initZYProtocol(void) {
    guardedVoid([] { zy::bridge::registerModuleIfHolding(); });
}

}  // extern "C"
