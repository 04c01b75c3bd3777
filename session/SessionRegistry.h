#pragma once
// The process-wide registry of sessions, their creation and their two teardown paths.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/LastError.h"
#include "bridge/ObjectRegistry.h"
#include "session/Session.h"

namespace zy::session {

using bridge::Handle;
using SessionRef = std::shared_ptr<Session>;

inline bridge::ObjectRegistry<Session>& SessionRegistry() {
    // Never destroyed: a host thread or a script thread may still look a handle up while the
    // process exits.
    static auto* registry = new bridge::ObjectRegistry<Session>();
    return *registry;
}

// The live session behind a handle, or null.
SessionRef findSession(Handle handle);

// `Destory`: tells the script (whether or not the session logged in), then takes it out. The
// code: none, LIBERR_SCRIPT_FAILED (the session is gone all the same), or LIBERR_BAD_HANDLE
// (not registered, or another thread's teardown of it began first).
LibError DestroyObject(Handle handle);

// `UninitializeLib` and unload: every session, oldest first, telling the script only about
// those that logged in and were not destroyed yet. LIBERR_SCRIPT_FAILED when one of those
// teardowns failed (every session is gone all the same).
LibError DestroyAll();

// What "notify" delivers: text for the session with that identity (its handle), if registered.
void notifySession(uint64_t identity, int kind, const char* text, size_t length);

// The name as stored: lower case and one of the six names, or "" for anything else.
std::string normalizeProtocol(const char* protocol);

struct RouteHopValues {
    std::string texts[4];
    int number = 0;
};

struct LoginValues {
    std::string protocol;  // normalised
    std::optional<std::string> host, port, username, password, suusername, supassword, strPluginName, sshkeyfile,
        sshkeypwd;
    int nMultihopRouteID = -1;
    int loginorder = 1;
    std::vector<RouteHopValues> route;
    // Only for creation from a parameter block: always sent, as a list of pairs.
    std::optional<std::vector<std::pair<std::string, std::string>>> suList;
    bool noObserver = false;
};

// Asks the script for a session object and registers a session around it. Handle 0 on failure:
// LIBERR_SCRIPT_FAILED, or code 0 when the script refused; nothing is registered then. A handle
// with LIBERR_SCRIPT_FAILED: the observer registration failed.
Outcome<Handle> createSession(const LoginValues& values);

// The integer "port" login value: strtod's reading of the text, truncated to 32 bits.
int portNumber(const std::string& text);

}  // namespace zy::session
