#pragma once
// The ftp/sftp command family: one chain for every member, driven by one table.
#include <optional>
#include <string>
#include <vector>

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

// The session checks of every file command and List: logged in (else LIBERR_NOT_LOGGED_IN),
// then the protocol ("ftp" or "sftp"; "ftp" alone when `ftpOnly`; else a quiet refusal).
bool SessionAccepts(const ProtocolSession& session, bool ftpOnly);

// Runs a text command on a registered session: its text, or nothing for a failure.
std::optional<bridge::OwnedText> RunTextCommand(FileCommand command, ProtocolSession& session,
                                                const std::vector<std::string>& texts);
// Runs a yes/no command on a registered session; false for every failure.
bool RunYesNoCommand(FileCommand command, ProtocolSession& session, const std::vector<std::string>& texts);

}  // namespace zy::filetransfer
