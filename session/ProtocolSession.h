#pragma once
// The library's object behind a session handle.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "bridge/OwnedText.h"
#include "host/PyRef.h"
#include "session/MessageBuffer.h"

namespace zy::platform {
class NamedMutex;
}

// In the global namespace: the public header's opaque handle type is this very struct.
struct ProtocolSession {
    ProtocolSession(std::string protocol, zy::host::PyRef scriptObject, bool noObserver);
    ~ProtocolSession();
    ProtocolSession(const ProtocolSession&) = delete;
    ProtocolSession& operator=(const ProtocolSession&) = delete;

    // Exactly this name, same length and bytes (the stored name is lower case already).
    bool IsProtocol(const char* name) const;

    // Tells the script to destroy its side, once ("Destroy"); a failure sets
    // LIBERR_SCRIPT_FAILED and the teardown goes on. 0, or 1 when a teardown had begun already
    // (the call that began it ends the session).
    int DestroyScriptSide();
    // Gives the script object back to the runtime (with the interpreter held); before the
    // runtime stops, every session does this.
    void ReleaseScriptObject();

    // The commands of a session; each takes the interpreter for its script call.
    int Login();
    int SendRawCmd(const std::string& command);
    struct CommandArguments {
        std::string command;
        int intValue1 = 0;
        int intValue2 = 0;
        std::vector<std::string> textList1;
        std::string lineEnd;
        float floatValue = 0;
        std::vector<std::string> textList2;
    };
    // Null for the failures that return NULL; an empty text when the script gave none.
    std::optional<zy::bridge::OwnedText> SendCmd(const CommandArguments& arguments);

    // Received text (kind 2 only); the other kinds are ignored.
    void AppendMessage(int kind, const char* text, size_t length);
    // Everything held, as a 65,537-byte block; nothing when the buffer is empty.
    std::optional<zy::bridge::OwnedText> TakeMessages();

    // A new one-element list holding the script object. Interpreter held; throws ScriptFailure
    // when the script object was given back already.
    zy::host::PyRef SessionArgument() const;

    const std::string m_strProtocol;
    std::atomic<bool> m_bLogin{false};
    std::atomic<bool> m_bDestroyed{false};
    const bool m_bNoObserver;

private:
    zy::host::PyRef m_pScriptObj;  // read and written only with the interpreter held
    zy::session::MessageBuffer m_msgBuffer;  // guarded by the read-write mutex
    int m_nMsgLength = 0;
};

namespace zy::session {
// The read-write mutex that guards every message buffer; installed at load.
void setMessageBufferMutex(platform::NamedMutex* mutex);
}  // namespace zy::session
