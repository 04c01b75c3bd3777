#include "session/ProtocolSession.h"

#include <cstring>

#include "bridge/LastError.h"
#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"
#include "host/ScriptLock.h"
#include "platform/NamedMutex.h"

using zy::bridge::OwnedText;
using zy::bridge::ScriptFailure;
using zy::bridge::ScriptFunction;
using zy::host::PyRef;
using zy::host::ScriptLock;

namespace zy::session {
namespace {
std::atomic<platform::NamedMutex*> g_bufferMutex{nullptr};
}
void setMessageBufferMutex(platform::NamedMutex* mutex) { g_bufferMutex.store(mutex); }
}  // namespace zy::session

ProtocolSession::ProtocolSession(std::string protocol, PyRef scriptObject, bool noObserver)
    : m_strProtocol(std::move(protocol)), m_bNoObserver(noObserver), m_pScriptObj(std::move(scriptObject)) {}

ProtocolSession::~ProtocolSession() {
    // Normally given back already; a runtime that is gone is never touched.
    if (m_pScriptObj) ReleaseScriptObject();
    if (m_pScriptObj) m_pScriptObj.release();
}

bool ProtocolSession::IsProtocol(const char* name) const { return m_strProtocol == name; }

void ProtocolSession::ReleaseScriptObject() {
    ScriptLock lock;
    if (lock.held()) m_pScriptObj.reset();
}

PyRef ProtocolSession::SessionArgument() const {
    if (!m_pScriptObj) throw ScriptFailure();
    return zy::bridge::singletonList(m_pScriptObj.get());
}

int ProtocolSession::DestroyScriptSide() {
    if (m_bDestroyed.exchange(true)) return 1;
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef S = SessionArgument();
        (void)zy::bridge::callScript(ScriptFunction::Destroy, {S.get()});
    } catch (...) {
        zy::setLastError(zy::LIBERR_SCRIPT_FAILED);
    }
    return 0;
}

int ProtocolSession::Login() {
    if (m_bLogin.load()) return 2;
    int status;
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef S = SessionArgument();
        status = zy::bridge::callScript(ScriptFunction::Login, {S.get()});
    } catch (...) {
        zy::setLastError(zy::LIBERR_SCRIPT_FAILED);
        return 6;
    }
    if (status == 0) m_bLogin.store(true);
    return status;
}

int ProtocolSession::SendRawCmd(const std::string& command) {
    if (!IsProtocol("telnet") && !IsProtocol("ssh")) return 6;
    if (!m_bLogin.load()) return 4;
    if (m_bNoObserver) return 5;
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef S = SessionArgument();
        PyRef text = zy::bridge::bytesValue(command);
        return zy::bridge::callScript(ScriptFunction::SendRawCmd, {S.get(), text.get()});
    } catch (...) {
        zy::setLastError(zy::LIBERR_SCRIPT_FAILED);
        return 1;
    }
}

std::optional<OwnedText> ProtocolSession::SendCmd(const CommandArguments& a) {
    if (!m_bLogin.load()) {
        zy::setLastError(zy::LIBERR_NOT_LOGGED_IN);
        return std::nullopt;
    }
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef S = SessionArgument();
        PyRef list1 = zy::bridge::listOfBytes(a.textList1);
        PyRef list2 = zy::bridge::listOfBytes(a.textList2);
        PyRef O = zy::bridge::newList();
        PyRef command = zy::bridge::bytesValue(a.command);
        PyRef int1 = zy::bridge::intValue(a.intValue1);
        PyRef int2 = zy::bridge::intValue(a.intValue2);
        PyRef lineEnd = zy::bridge::bytesValue(a.lineEnd);
        PyRef real = zy::bridge::floatValue(a.floatValue);
        int status = zy::bridge::callScript(ScriptFunction::SendCmd, {O.get(), S.get(), command.get(), int1.get(),
                                                                       int2.get(), list1.get(), lineEnd.get(), real.get(),
                                                                       list2.get()});
        if (status != 0) {
            zy::setLastError(zy::LIBERR_SCRIPT_FAILED);
            return std::nullopt;
        }
        std::string text;
        zy::bridge::readText(O.get(), text);  // a failure leaves the empty text and 2048
        return OwnedText::copyOf(text.data(), text.size());
    } catch (...) {
        zy::setLastError(zy::LIBERR_SCRIPT_FAILED);
        return std::nullopt;
    }
}

void ProtocolSession::AppendMessage(int kind, const char* text, size_t length) {
    if (kind != 2) return;
    zy::platform::NamedMutexLock lock(zy::session::g_bufferMutex.load());
    try {
        m_msgBuffer.append(text, length);
    } catch (...) {
        // No memory for the buffer: the text is dropped, as text beyond the buffer would be.
    }
    m_nMsgLength = static_cast<int>(m_msgBuffer.count());
}

std::optional<OwnedText> ProtocolSession::TakeMessages() {
    zy::platform::NamedMutexLock lock(zy::session::g_bufferMutex.load());
    const size_t count = m_msgBuffer.count();
    if (count == 0) return std::nullopt;
    // Allocated before anything is emptied: without memory the text stays for the next take.
    OwnedText block = OwnedText::copyOf(nullptr, 0, zy::session::MessageBuffer::kCapacity + 1);
    m_msgBuffer.copyTo(block.data());
    block.setLength(static_cast<int>(count));
    m_msgBuffer.clear();
    m_nMsgLength = 0;
    return block;
}
