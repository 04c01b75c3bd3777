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
#include "bridge/ScriptBacked.h"
#include "session/MessageBuffer.h"

namespace zy::session {

// Its teardown (ScriptBacked::teardown) tells the script's "Destroy".
class Session : public bridge::ScriptBacked {
public:
    Session(const std::string& protocol, runtime::PyRef scriptObject, bool noObserver);

    // The protocol checks of every call, decided once at creation.
    bool isFtp() const { return ftp_; }
    bool isSftp() const { return sftp_; }
    bool takesRawCommands() const { return raw_; }
    // Once logged in, a session stays logged in.
    bool loggedIn() const { return loggedIn_.load(); }

    // Logs in through the script, one call at a time: a second login waits for the first and then
    // finds the session logged in (or tries again). The script's status; none when the session
    // was logged in already (the script is not called); LIBERR_SCRIPT_FAILED when the call failed.
    Outcome<std::optional<int>> login() {
        if (loggedIn_.load()) return {std::nullopt, LIBERR_NONE};  // the common case, without the lock
        return loginThroughScript();
    }

    // Why a raw command is refused before the script is called.
    enum class RawRefusal { WrongProtocol, NotLoggedIn, NoObserver };
    struct RawAnswer {
        std::optional<RawRefusal> refusal;
        int status = 0;  // the script's, when not refused
    };
    // LIBERR_SCRIPT_FAILED when the call failed.
    Outcome<RawAnswer> sendRawCmd(const char* command);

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
    Outcome<std::optional<bridge::OwnedText>> sendCmd(const CommandArguments& arguments);

    // Received text (kind 2 only); the other kinds are ignored.
    void appendMessage(int kind, const char* text, size_t length);
    // Whether received text is waiting; a take may still find none when another took it first.
    bool hasMessages() const { return hasMessages_.load(std::memory_order_acquire); }
    // Everything held, as a 65,537-byte block; nothing when the buffer is empty.
    std::optional<bridge::OwnedText> takeMessages() {
        // An empty buffer answers without the lock; text that arrives meanwhile waits for the next take.
        if (!hasMessages_.load(std::memory_order_acquire)) return std::nullopt;
        return takeHeldMessages();
    }

private:
    Outcome<std::optional<int>> loginThroughScript();
    std::optional<bridge::OwnedText> takeHeldMessages();

    const bool ftp_, sftp_, raw_;
    const bool noObserver_;
    std::atomic<bool> loggedIn_{false};

    std::mutex loginMutex_;                  // one login at a time reaches the script
    std::atomic<uint32_t> loginOwner_{0};    // the thread in the script's Login, 0: none
    // Names the thread holding loginMutex_ for the life of the object.
    class LoginOwner {
    public:
        LoginOwner(std::atomic<uint32_t>& owner, uint32_t me) : owner_(owner) { owner_.store(me); }
        ~LoginOwner() { owner_.store(0); }
        LoginOwner(const LoginOwner&) = delete;
        LoginOwner& operator=(const LoginOwner&) = delete;

    private:
        std::atomic<uint32_t>& owner_;
    };
    std::mutex bufferMutex_;      // innermost: never held across another lock
    MessageBuffer messages_;      // guarded by bufferMutex_
    std::atomic<bool> hasMessages_{false};  // written under bufferMutex_, read without it
};

}  // namespace zy::session
