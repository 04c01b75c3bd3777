#include "filetransfer/FileCommands.h"

#include "bridge/LastError.h"
#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"
#include "host/ScriptLock.h"

namespace zy::filetransfer {

using bridge::ScriptFailure;
using bridge::ScriptFunction;
using host::PyRef;

namespace {

enum class Result { Text, YesNo };

struct CommandRow {
    ScriptFunction function;
    int texts;               // text arguments after the output list
    Result result;
    bool ftpOnly;            // sftp is refused as well as the non-file protocols
    bool outputListFirst;    // (O, S, ...) instead of (S, O, ...)
    bool nonzeroStatusSetsCode;
};

// Indexed by FileCommand. The family differs only in these data.
constexpr CommandRow kCommands[] = {
    {ScriptFunction::Ascii, 0, Result::Text, false, false, false},
    {ScriptFunction::Binary, 0, Result::Text, false, false, false},
    {ScriptFunction::Pwd, 0, Result::Text, false, false, false},
    {ScriptFunction::GetDefaultOutputDir, 0, Result::Text, false, false, false},
    {ScriptFunction::System, 0, Result::Text, true, false, false},
    {ScriptFunction::Cd, 1, Result::Text, false, false, false},
    {ScriptFunction::Dir, 1, Result::Text, false, false, false},
    {ScriptFunction::Ls, 1, Result::Text, false, false, false},
    {ScriptFunction::Mkdir, 1, Result::Text, false, false, false},
    {ScriptFunction::Help, 1, Result::Text, false, false, false},
    {ScriptFunction::RemoteHelp, 1, Result::Text, true, false, false},
    {ScriptFunction::SendCmd4ftpSftp, 1, Result::Text, false, true, true},
    {ScriptFunction::Delete, 1, Result::YesNo, false, false, false},
    {ScriptFunction::Rmdir, 1, Result::YesNo, false, false, false},
    {ScriptFunction::IsPathExist, 1, Result::YesNo, false, false, false},
    {ScriptFunction::Get, 2, Result::YesNo, false, false, false},
    {ScriptFunction::Put, 2, Result::YesNo, false, false, false},
    {ScriptFunction::Rename, 2, Result::YesNo, false, false, false},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == static_cast<size_t>(FileCommand::Rename) + 1);

const CommandRow& rowOf(FileCommand command) { return kCommands[static_cast<size_t>(command)]; }

// The script call of one command: true with the output list when the status was 0.
bool callCommand(const CommandRow& row, ProtocolSession& session, const std::vector<std::string>& texts, PyRef& O) {
    PyRef S = session.SessionArgument();
    O = bridge::newList();
    PyRef t1 = row.texts >= 1 ? bridge::bytesValue(texts.at(0)) : PyRef();
    PyRef t2 = row.texts >= 2 ? bridge::bytesValue(texts.at(1)) : PyRef();
    PyObject* first = row.outputListFirst ? O.get() : S.get();
    PyObject* second = row.outputListFirst ? S.get() : O.get();
    int status;
    switch (row.texts) {
        case 0: status = bridge::callScript(row.function, {first, second}); break;
        case 1: status = bridge::callScript(row.function, {first, second, t1.get()}); break;
        default: status = bridge::callScript(row.function, {first, second, t1.get(), t2.get()}); break;
    }
    if (status != 0 && row.nonzeroStatusSetsCode) setLastError(LIBERR_SCRIPT_FAILED);
    return status == 0;
}

}  // namespace

bool SessionAccepts(const ProtocolSession& session, bool ftpOnly) {
    if (!session.m_bLogin.load()) {
        setLastError(LIBERR_NOT_LOGGED_IN);
        return false;
    }
    return session.IsProtocol("ftp") || (!ftpOnly && session.IsProtocol("sftp"));
}

std::optional<bridge::OwnedText> RunTextCommand(FileCommand command, ProtocolSession& session,
                                                const std::vector<std::string>& texts) {
    const CommandRow& row = rowOf(command);
    if (!SessionAccepts(session, row.ftpOnly)) return std::nullopt;
    try {
        host::ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef O;
        if (!callCommand(row, session, texts, O)) return std::nullopt;
        std::string text;
        bridge::readText(O.get(), text);  // a failure leaves the empty text and 2048
        return bridge::OwnedText::copyOf(text.data(), text.size());
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return std::nullopt;
    }
}

bool RunYesNoCommand(FileCommand command, ProtocolSession& session, const std::vector<std::string>& texts) {
    const CommandRow& row = rowOf(command);
    if (!SessionAccepts(session, row.ftpOnly)) return false;
    try {
        host::ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef O;
        if (!callCommand(row, session, texts, O)) return false;
        bool answer = false;
        return bridge::readBool(O.get(), answer) && answer;
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return false;
    }
}

}  // namespace zy::filetransfer
