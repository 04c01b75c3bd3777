/*
 * Drives one session's script object and holds the text received for it. A successful login sets
 * m_bLogin, which SendRawCmd and SendCmd require before they enter the script through runScript;
 * Destroy is sent at most once. Received text takes a separate path: appendMessage fills the ring
 * and takeHeldMessages empties it, both under m_bufferMutex, with m_bHasMessages as the flag that
 * readers test without the lock.
 */
#include "session/ProtocolSession.h"

#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/Values.h"
#include "platform/ThreadExit.h"
#include "platform/ThreadId.h"

using zy::Outcome;
using zy::bridge::OwnedText;
using zy::bridge::ScriptFunction;
using zy::bridge::ScriptScope;
using zy::runtime::PyRef;

// The flags compare m_strProtocol, not the parameter, which has been moved from by then; this
// relies on m_strProtocol being declared before them.
ProtocolSession::ProtocolSession(std::string protocol, PyRef scriptObject, bool noObserver)
    : m_script(std::move(scriptObject)),
      m_strProtocol(std::move(protocol)),
      m_bFtp(m_strProtocol == "ftp"),
      m_bSftp(m_strProtocol == "sftp"),
      m_bRaw(m_strProtocol == "telnet" || m_strProtocol == "ssh"),
      m_bNoObserver(noObserver) {}

bool ProtocolSession::IsProtocol(const char* name) const { return m_strProtocol == name; }

ProtocolSession::Teardown ProtocolSession::DestroyScriptSide() {
    // exchange returns the old value, so of two racing calls just one sees false and goes on. The
    // flag is not reset when the script call fails, so a failed teardown is not repeated.
    if (m_bDestroyed.exchange(true)) return Teardown::BegunElsewhere;
    const bool told = zy::bridge::runScript([&](ScriptScope& script) {
        PyRef S = m_script.argument();
        (void)script.call(ScriptFunction::Destroy, {S.get()});
    });
    return told ? Teardown::Told : Teardown::ToldButFailed;
}

ProtocolSession::LoginOutcome ProtocolSession::loginThroughScript() {
    std::unique_lock<std::mutex> serial(m_loginMutex, std::defer_lock);
    const uint32_t me = zy::platform::currentThreadId();
    // A thread that holds the interpreter must not wait for a login that needs it, nor a script
    // that logs its own session in again from inside that login (through a loader that gave the
    // interpreter up) for itself.
    if (zy::bridge::interpreterHeldHere() || m_loginOwner.load() == me) {
        if (!serial.try_lock()) return {LoginStep::ScriptFailed, 0};
    } else {
        serial.lock();
    }
    // Declared after the lock and so destroyed before it: the owner is back to 0 before the next
    // thread can get the mutex and store its own id.
    LoginOwner owner(m_loginOwner, me);
    // Login() looked without the lock; the login this call waited for may have succeeded since.
    if (m_bLogin.load()) return {LoginStep::AlreadyLoggedIn, 0};
    int status = 0;
    const bool ran = zy::bridge::runScript([&](ScriptScope& script) {
        PyRef S = m_script.argument();
        status = script.call(ScriptFunction::Login, {S.get()});
    });
    if (!ran) return {LoginStep::ScriptFailed, 0};
    // A status of 3, say, is returned as Ran with 3 and leaves the session logged out, so the next
    // Login asks the script again.
    if (status == 0) m_bLogin.store(true);
    return {LoginStep::Ran, status};
}

ProtocolSession::RawOutcome ProtocolSession::SendRawCmd(const char* command) {
    if (!takesRawCommands()) return {RawStep::WrongProtocol, 0};
    if (!m_bLogin.load()) return {RawStep::NotLoggedIn, 0};
    if (m_bNoObserver) return {RawStep::NoObserver, 0};
    int status = 0;
    const bool ran = zy::bridge::runScript([&](ScriptScope& script) {
        PyRef S = m_script.argument();
        PyRef text = zy::bridge::bytesOfText(command);
        status = script.call(ScriptFunction::SendRawCmd, {S.get(), text.get()});
    });
    return ran ? RawOutcome{RawStep::Ran, status} : RawOutcome{RawStep::ScriptFailed, 0};
}

Outcome<std::optional<OwnedText>> ProtocolSession::SendCmd(const CommandArguments& a) {
    if (!m_bLogin.load()) return {std::nullopt, zy::LIBERR_NOT_LOGGED_IN};
    Outcome<std::optional<OwnedText>> out;
    const bool ran = zy::bridge::runScript([&](ScriptScope& script) {
        PyRef S = m_script.argument();
        PyRef list1 = zy::bridge::listOfTexts(a.textList1, a.textCount1);
        PyRef list2 = zy::bridge::listOfTexts(a.textList2, a.textCount2);
        PyRef O = zy::bridge::newList();
        PyRef command = zy::bridge::bytesOfText(a.command);
        PyRef int1 = zy::bridge::intValue(a.intValue1);
        PyRef int2 = zy::bridge::intValue(a.intValue2);
        PyRef lineEnd = zy::bridge::bytesOfText(a.lineEnd);
        PyRef real = zy::bridge::floatValue(a.floatValue);
        const int status = script.call(ScriptFunction::SendCmd, {O.get(), S.get(), command.get(), int1.get(), int2.get(),
                                                                 list1.get(), lineEnd.get(), real.get(), list2.get()});
        // No value is set here, so the caller gets no text at all; an unreadable result below
        // yields an empty text with the same code.
        if (status != 0) {
            out.code = zy::LIBERR_SCRIPT_FAILED;
            return;
        }
        OwnedText text;
        if (!zy::bridge::readTextBlock(O.get(), text)) out.code = zy::LIBERR_SCRIPT_FAILED;  // the empty text
        out.value = std::move(text);
    });
    if (!ran) return {std::nullopt, zy::LIBERR_SCRIPT_FAILED};
    return out;
}

void ProtocolSession::appendMessage(int kind, const char* text, size_t length) {
    if (kind != 2) return;
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    try {
        m_msgBuffer.append(text, length);
    } catch (const zy::platform::ThreadExit&) {
        throw;
    } catch (...) {
        // No memory for the buffer: the text is dropped, as text beyond the buffer would be.
    }
    // Runs after a failed append too: the ring allocates only on its first use, so a failure
    // leaves the count at 0 and the flag false.
    m_nMsgLength = static_cast<int>(m_msgBuffer.count());
    m_bHasMessages.store(m_nMsgLength != 0, std::memory_order_release);
}

std::optional<OwnedText> ProtocolSession::takeHeldMessages() {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    const size_t count = m_msgBuffer.count();
    if (count == 0) return std::nullopt;
    // Allocated before anything is emptied: without memory the text stays for the next take.
    OwnedText block = OwnedText::zeroed(zy::session::MessageBuffer::kCapacity + 1);
    m_msgBuffer.copyTo(block.data());
    block.setLength(static_cast<int>(count));
    m_msgBuffer.clear();
    m_nMsgLength = 0;
    // Cleared under the same lock as the ring, so an append that follows sets it again and its
    // text is not overlooked.
    m_bHasMessages.store(false, std::memory_order_release);
    return block;
}
