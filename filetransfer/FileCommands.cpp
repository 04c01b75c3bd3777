/*
 * Runs the file commands of an ftp or sftp session by calling one script function for each, and
 * turns the output list it fills into a text or a yes/no answer. A table row holds what differs
 * between commands. Both runners look up the row, let sessionRefusal turn the session down before
 * any script runs, then have callCommand make the call inside runScript and read the list. The
 * error code travels beside the value in the Outcome, so a caller needs both to tell a failure
 * from an empty or negative answer.
 */
#include "filetransfer/FileCommands.h"

#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"

namespace zy::filetransfer {

using bridge::ScriptFunction;
using runtime::PyRef;

namespace {

enum class Result { Text, YesNo };

struct CommandRow {
    ScriptFunction function;
    // From 0 to 2: callCommand converts and passes this many, and ignores the other members of
    // CommandTexts.
    int texts;               // text arguments after the output list
    Result result;
    bool ftpOnly;            // sftp is refused as well as the non-file protocols
    bool outputListFirst;    // (O, S, ...) instead of (S, O, ...)
    // When true, a non-zero status gives LIBERR_SCRIPT_FAILED; when false, the caller just gets no
    // text or a false, with the code left as it was.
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
    {ScriptFunction::IsPathExist, 1, Result::YesNo, false, false, true},  // false is an answer
    {ScriptFunction::Get, 2, Result::YesNo, false, false, false},
    {ScriptFunction::Put, 2, Result::YesNo, false, false, false},
    {ScriptFunction::Rename, 2, Result::YesNo, false, false, false},
};
// Catches a row added or dropped without its enumerator, as long as Rename stays the last one: 18
// rows need Rename to be 17. Two swapped rows still compile, so the order must be kept by hand
// against FileCommand.
static_assert(sizeof kCommands / sizeof kCommands[0] == static_cast<size_t>(FileCommand::Rename) + 1);

const CommandRow& rowOf(FileCommand command) { return kCommands[static_cast<size_t>(command)]; }

// The script call of one command: true with the output list when the status was 0.
bool callCommand(bridge::ScriptScope& script, const CommandRow& row, session::Session& session, CommandTexts texts,
                 PyRef& O, LibError& code) {
    // The references live in local variables until the call returns, because get() only lends the
    // pointers. O belongs to the caller, who reads it afterwards.
    PyRef S = session.scriptArgument();
    O = bridge::newList();
    PyRef t1 = row.texts >= 1 ? bridge::bytesOfText(texts.first) : PyRef();
    PyRef t2 = row.texts >= 2 ? bridge::bytesOfText(texts.second) : PyRef();
    // With one text, Cd is called as (S, O, t1) and SendCmd4ftpSftp as (O, S, t1).
    PyObject* first = row.outputListFirst ? O.get() : S.get();
    PyObject* second = row.outputListFirst ? S.get() : O.get();
    int status;
    switch (row.texts) {
        case 0: status = script.call(row.function, {first, second}); break;
        case 1: status = script.call(row.function, {first, second, t1.get()}); break;
        default: status = script.call(row.function, {first, second, t1.get(), t2.get()}); break;
    }
    if (status != 0 && row.nonzeroStatusSetsCode) code = LIBERR_SCRIPT_FAILED;
    return status == 0;
}

}  // namespace

// The login is checked first, so a session that is not logged in gets NotLoggedIn whatever its
// protocol. A logged-in sftp session passes with ftpOnly false and gets OtherProtocol with it
// true.
std::optional<SessionRefusal> sessionRefusal(const session::Session& session, bool ftpOnly) {
    if (!session.loggedIn()) return SessionRefusal::NotLoggedIn;
    if (session.isFtp() || (!ftpOnly && session.isSftp())) return std::nullopt;
    return SessionRefusal::OtherProtocol;
}

// A session of the wrong protocol is refused with LIBERR_NONE: the caller sees an empty result and
// no error.
LibError codeOf(SessionRefusal refusal) {
    return refusal == SessionRefusal::NotLoggedIn ? LIBERR_NOT_LOGGED_IN : LIBERR_NONE;
}

Outcome<std::optional<bridge::OwnedText>> runTextCommand(FileCommand command, session::Session& session,
                                                         CommandTexts texts) {
    const CommandRow& row = rowOf(command);
    if (auto refusal = sessionRefusal(session, row.ftpOnly)) return {std::nullopt, codeOf(*refusal)};
    Outcome<std::optional<bridge::OwnedText>> out;
    // The lambda fills out by reference. O is declared inside it, so the list is released while
    // the script scope is still open.
    const bool ran = bridge::runScript([&](bridge::ScriptScope& script) {
        PyRef O;
        if (!callCommand(script, row, session, texts, O, out.code)) return;
        bridge::OwnedText text;
        if (!bridge::readTextBlock(O.get(), text)) out.code = LIBERR_SCRIPT_FAILED;  // the empty text
        out.value = std::move(text);
    });
    // If the script run did not complete, anything already put in out is dropped in favour of a
    // plain failure.
    if (!ran) return {std::nullopt, LIBERR_SCRIPT_FAILED};
    return out;
}

// A false has several causes: a refusal, a non-zero status, an unreadable answer or a real no. For
// IsPathExist the code separates a failed call from a missing path; for Delete a non-zero status
// leaves the code alone.
Outcome<bool> runYesNoCommand(FileCommand command, session::Session& session, CommandTexts texts) {
    const CommandRow& row = rowOf(command);
    if (auto refusal = sessionRefusal(session, row.ftpOnly)) return {false, codeOf(*refusal)};
    Outcome<bool> out;
    const bool ran = bridge::runScript([&](bridge::ScriptScope& script) {
        PyRef O;
        if (!callCommand(script, row, session, texts, O, out.code)) return;
        bool answer = false;
        if (!bridge::readBool(O.get(), answer)) out.code = LIBERR_SCRIPT_FAILED;
        out.value = answer;
    });
    if (!ran) return {false, LIBERR_SCRIPT_FAILED};
    return out;
}

}  // namespace zy::filetransfer
