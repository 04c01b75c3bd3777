#pragma once
// The ftp/sftp command family: one chain for every member, driven by one table.
#include <optional>
#include <string>
#include <vector>

#include "bridge/LastError.h"
#include "bridge/OwnedText.h"
#include "session/SessionRegistry.h"

namespace zy::filetransfer {

enum class FileCommand {
    Ascii,
    Binary,
    Pwd,
    GetDefaultOutputDir,
    System,
    Cd,
    Dir,
    Ls,
    Mkdir,
    Help,
    RemoteHelp,
    SendCmd4ftpsftp,
    Delete,
    RmDir,
    IsPathExist,
    Get,
    Put,
    Rename,
};

// Why a file command or List may not run on a session.
enum class SessionRefusal {
    NotLoggedIn,    // sets LIBERR_NOT_LOGGED_IN
    OtherProtocol,  // a protocol the command does not serve: refused quietly, no code set
};
// The session checks of every file command and List: nothing when the session may go on. The
// commands serve "ftp" and "sftp", or "ftp" alone when `ftpOnly`.
std::optional<SessionRefusal> sessionRefusal(const session::Session& session, bool ftpOnly);
// The code a refusal answers (LIBERR_NONE: the quiet one sets none).
LibError codeOf(SessionRefusal refusal);

// The host's text arguments of one command, read during the call (NULL is the empty text).
struct CommandTexts {
    const char* first = nullptr;
    const char* second = nullptr;
};

// Runs a text command on a registered session: its text, or nothing for a failure.
Outcome<std::optional<bridge::OwnedText>> runTextCommand(FileCommand command, session::Session& session,
                                                         CommandTexts texts);
// Runs a yes/no command on a registered session; false for every failure.
Outcome<bool> runYesNoCommand(FileCommand command, session::Session& session, CommandTexts texts);

}  // namespace zy::filetransfer
