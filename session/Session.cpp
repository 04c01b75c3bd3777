/*
 * Passes a session's calls to its script object and collects the text that arrives for it. login()
 * reaches loginThroughScript, whose success opens sendCmd and, for telnet and ssh sessions with an
 * observer, sendRawCmd; each builds its script values inside runScript and hands the result out
 * through captured locals. Received text does not touch the login state: it waits in messages_
 * under bufferMutex_ until a take empties it.
 */
#include "session/Session.h"

#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/Values.h"
#include "platform/ThreadExit.h"
#include "platform/ThreadId.h"

namespace zy::session {

using bridge::OwnedText;
using bridge::ScriptFunction;
using bridge::ScriptScope;
using runtime::PyRef;

// The protocol text is not kept, just the results of the comparisons. They are exact, so "SSH" in
// capitals would match none of them.
Session::Session(const std::string& protocol, PyRef scriptObject, bool noObserver)
    : ScriptBacked(std::move(scriptObject), ScriptFunction::Destroy),
      ftp_(protocol == "ftp"),
      sftp_(protocol == "sftp"),
      raw_(protocol == "telnet" || protocol == "ssh"),
      noObserver_(noObserver) {}

Outcome<std::optional<int>> Session::loginThroughScript() {
    std::unique_lock<std::mutex> serial(loginMutex_, std::defer_lock);
    const uint32_t me = platform::currentThreadId();
    // A thread that holds the interpreter must not wait for a login that needs it, nor a script
    // that logs its own session in again from inside that login (through a loader that gave the
    // interpreter up) for itself.
    if (bridge::interpreterHeldHere() || loginOwner_.load() == me) {
        if (!serial.try_lock()) return {std::nullopt, LIBERR_SCRIPT_FAILED};
    } else {
        serial.lock();
    }
    LoginOwner owner(loginOwner_, me);
    // No status with LIBERR_NONE tells the caller that the script was not asked, whereas a login
    // the script turns down comes back as its nonzero status, also with LIBERR_NONE.
    if (loggedIn_.load()) return {std::nullopt, LIBERR_NONE};
    int status = 0;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef S = scriptArgument();
        status = script.call(ScriptFunction::Login, {S.get()});
    });
    if (!ran) return {std::nullopt, LIBERR_SCRIPT_FAILED};
    if (status == 0) loggedIn_.store(true);
    return {status, LIBERR_NONE};
}

Outcome<Session::RawAnswer> Session::sendRawCmd(const char* command) {
    // The refusals come back with LIBERR_NONE, so callers must look at refusal as well as the
    // code. The order decides which one is reported: an ftp session that is not logged in gets
    // WrongProtocol.
    if (!takesRawCommands()) return {{RawRefusal::WrongProtocol}, LIBERR_NONE};
    if (!loggedIn_.load()) return {{RawRefusal::NotLoggedIn}, LIBERR_NONE};
    if (noObserver_) return {{RawRefusal::NoObserver}, LIBERR_NONE};
    int status = 0;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef S = scriptArgument();
        PyRef text = bridge::bytesOfText(command);
        status = script.call(ScriptFunction::SendRawCmd, {S.get(), text.get()});
    });
    // The answer here has no refusal and status 0, which reads like success, so the code has to be
    // checked first.
    if (!ran) return {{}, LIBERR_SCRIPT_FAILED};
    return {{std::nullopt, status}, LIBERR_NONE};
}

Outcome<std::optional<OwnedText>> Session::sendCmd(const CommandArguments& a) {
    if (!loggedIn_.load()) return {std::nullopt, LIBERR_NOT_LOGGED_IN};
    Outcome<std::optional<OwnedText>> out;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef S = scriptArgument();
        PyRef list1 = bridge::listOfTexts(a.textList1, a.textCount1);
        PyRef list2 = bridge::listOfTexts(a.textList2, a.textCount2);
        PyRef O = bridge::newList();
        PyRef command = bridge::bytesOfText(a.command);
        PyRef int1 = bridge::intValue(a.intValue1);
        PyRef int2 = bridge::intValue(a.intValue2);
        PyRef lineEnd = bridge::bytesOfText(a.lineEnd);
        PyRef real = bridge::floatValue(a.floatValue);
        // The script's text is read from O after the call; the PyRef locals keep the borrowed
        // pointers valid while it runs.
        const int status = script.call(ScriptFunction::SendCmd, {O.get(), S.get(), command.get(), int1.get(), int2.get(),
                                                                 list1.get(), lineEnd.get(), real.get(), list2.get()});
        if (status != 0) {
            out.code = LIBERR_SCRIPT_FAILED;
            return;
        }
        OwnedText text;
        if (!bridge::readTextBlock(O.get(), text)) out.code = LIBERR_SCRIPT_FAILED;  // the empty text
        out.value = std::move(text);
    });
    if (!ran) return {std::nullopt, LIBERR_SCRIPT_FAILED};
    return out;
}

void Session::appendMessage(int kind, const char* text, size_t length) {
    if (kind != 2) return;
    std::lock_guard<std::mutex> lock(bufferMutex_);
    try {
        messages_.append(text, length);
    } catch (const platform::ThreadExit&) {
        // Rethrown ahead of the catch-all, which would otherwise swallow it; lock releases the
        // mutex on the way out.
        throw;
    } catch (...) {
        // No memory for the buffer: the text is dropped, as text beyond the buffer would be.
    }
    hasMessages_.store(messages_.count() != 0, std::memory_order_release);
}

std::optional<OwnedText> Session::takeHeldMessages() {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    const size_t count = messages_.count();
    if (count == 0) return std::nullopt;
    // Allocated before anything is emptied: without memory the text stays for the next take.
    OwnedText block = OwnedText::zeroed(MessageBuffer::kCapacity + 1);
    messages_.copyTo(block.data());
    // With 300 bytes held, the block still has 65,537 bytes but its length is set to 300.
    block.setLength(static_cast<int>(count));
    messages_.clear();
    hasMessages_.store(false, std::memory_order_release);
    return block;
}

}  // namespace zy::session
