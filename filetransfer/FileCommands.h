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

// The session checks of every file command and List: LIBERR_NOT_LOGGED_IN when not logged in,
// LIBERR_NONE (a quiet refusal) for a protocol the command does not serve ("ftp" or "sftp"; "ftp"
// alone when `ftpOnly`), nothing when the session may go on.
std::optional<LibError> sessionRefusal(const session::Session& session, bool ftpOnly);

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
