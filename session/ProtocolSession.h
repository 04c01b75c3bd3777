#pragma once
// The library's object behind a session handle.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/LastError.h"
#include "bridge/OwnedText.h"
#include "bridge/ScriptObject.h"
#include "session/MessageBuffer.h"

struct ProtocolSession {
    ProtocolSession(std::string protocol, zy::runtime::PyRef scriptObject, bool noObserver);
    ProtocolSession(const ProtocolSession&) = delete;
    ProtocolSession& operator=(const ProtocolSession&) = delete;

    // Exactly this name, same length and bytes (the stored name is lower case already).
    bool IsProtocol(const char* name) const;
    // The protocol checks of every call, decided once at creation.
    bool isFtp() const { return m_bFtp; }
    bool isSftp() const { return m_bSftp; }
    bool takesRawCommands() const { return m_bRaw; }

    // Tells the script to destroy its side ("Destroy"), once: the call that began the teardown
    // ends the session.
    enum class Teardown { Told, ToldButFailed, BegunElsewhere };
    Teardown DestroyScriptSide();

    // Logs in through the script, one call at a time: a second Login waits for the first and then
    // finds the session logged in (or tries again). `status` is the script's answer for Ran.
    enum class LoginStep { Ran, AlreadyLoggedIn, ScriptFailed };
    struct LoginOutcome {
        LoginStep step;
        int status;
    };
    LoginOutcome Login() {
        if (m_bLogin.load()) return {LoginStep::AlreadyLoggedIn, 0};  // the common case, without the lock
        return loginThroughScript();
    }

    enum class RawStep { Ran, WrongProtocol, NotLoggedIn, NoObserver, ScriptFailed };
    struct RawOutcome {
        RawStep step;
        int status;
    };
    RawOutcome SendRawCmd(const char* command);

    // The host's own texts, read during the call and never copied: the script's values are
    // made straight from them (NULL texts are empty).
    struct CommandArguments {
        const char* command = nullptr;
        int intValue1 = 0;
        int intValue2 = 0;
        const char* const* textList1 = nullptr;
        int textCount1 = 0;
        const char* lineEnd = nullptr;
        float floatValue = 0;
        const char* const* textList2 = nullptr;
        int textCount2 = 0;
    };
    // No text for the failures that return NULL (LIBERR_NOT_LOGGED_IN, LIBERR_SCRIPT_FAILED);
    // an empty text with LIBERR_SCRIPT_FAILED when the script gave none that reads.
    zy::Outcome<std::optional<zy::bridge::OwnedText>> SendCmd(const CommandArguments& arguments);

    // Received text (kind 2 only); the other kinds are ignored.
    void appendMessage(int kind, const char* text, size_t length);
    // Whether received text is waiting; a take may still find none when another took it first.
    bool hasMessages() const { return m_bHasMessages.load(std::memory_order_acquire); }
    // Everything held, as a 65,537-byte block; nothing when the buffer is empty.
    std::optional<zy::bridge::OwnedText> takeMessages() {
        // An empty buffer answers without the lock; text that arrives meanwhile waits for the next take.
        if (!m_bHasMessages.load(std::memory_order_acquire)) return std::nullopt;
        return takeHeldMessages();
    }

    zy::bridge::ScriptObject m_script;
    const std::string m_strProtocol;
    const bool m_bFtp, m_bSftp, m_bRaw;
    std::atomic<bool> m_bLogin{false};
    std::atomic<bool> m_bDestroyed{false};
    const bool m_bNoObserver;

private:
    LoginOutcome loginThroughScript();
    std::optional<zy::bridge::OwnedText> takeHeldMessages();

    std::mutex m_loginMutex;                  // one Login at a time reaches the script
    std::atomic<uint32_t> m_loginOwner{0};    // the thread in the script's Login, 0: none
    // Names the thread holding m_loginMutex for the life of the object.
    class LoginOwner {
    public:
        LoginOwner(std::atomic<uint32_t>& owner, uint32_t me) : owner_(owner) { owner_.store(me); }
        ~LoginOwner() { owner_.store(0); }
        LoginOwner(const LoginOwner&) = delete;
        LoginOwner& operator=(const LoginOwner&) = delete;

    private:
        std::atomic<uint32_t>& owner_;
    };
    std::mutex m_bufferMutex;                 // innermost: never held across another lock
    zy::session::MessageBuffer m_msgBuffer;  // guarded by m_bufferMutex
    int m_nMsgLength = 0;
    std::atomic<bool> m_bHasMessages{false};  // written under m_bufferMutex, read without it
};
