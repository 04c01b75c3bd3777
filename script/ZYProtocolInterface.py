"""The script module the library imports: every function of the contract, translating the
library's arguments to the zyscript package and its outcomes to statuses and answers. See
docs/reference-module.md for the contract and the statuses."""
from __future__ import annotations

# The library puts its folder and zy.dat (the package, zipped) at the front of the search path.
from zyscript import downloads, files, request, sessions
from zyscript.status import SessionError, Status


def _status(action) -> int:
    try:
        action()
        return Status.OK
    except SessionError as error:
        return int(error.status)


def GetProtocolObject(O, protocol, login, route):
    try:
        O.append(sessions.Session.of(request.create(protocol, login, route)))
        return Status.OK
    except SessionError as error:
        return int(error.status)


def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    return Status.OK


def Login(S):
    return _status(lambda: sessions.login(S[0]))


# The expect-style arguments (see docs/reference-module.md): a quiet period in milliseconds, whether
# the answer keeps its closing prompt, patterns, the line end, a time-out in seconds, answers.
def SendCmd(O, S, command, int1, int2, list1, line_end, real, list2):
    try:
        O.append(sessions.run(S[0], bytes(command), int1, int2, list1, bytes(line_end), real, list2))
        return Status.OK
    except SessionError as error:
        return int(error.status)


# What the shell answers arrives through ZYProtocol.notify, for RecvCmdMsg.
def SendRawCmd(S, command):
    return _status(lambda: sessions.send_raw(S[0], bytes(command)))


def Destroy(S):
    sessions.destroy(S[0])
    return Status.OK


def _file_command(name: str):
    """A file command of the contract: S, O, then its texts; the answer is the last of O."""
    yes_no = files.COMMANDS[name].yes_no

    def call(S, O, *texts):
        try:
            O.append(sessions.file_command(S[0], name, *(bytes(t) for t in texts)))
            return Status.OK
        except SessionError as error:
            if yes_no:
                O.append(False)
            return int(error.status)

    call.__name__ = name
    return call


# Cd, Dir, Ls, Mkdir, Help, RemoteHelp (S, O, text); Delete, Rmdir, IsPathExist (S, O, path);
# Get (S, O, remote, local), Put (S, O, local, remote), Rename (S, O, old, new); Ascii, Binary,
# Pwd, GetDefaultOutputDir, System (S, O). See docs/reference-module.md.
for _name in files.COMMANDS:
    if _name != "SendCmd4ftpSftp":
        globals()[_name] = _file_command(_name)


def SendCmd4ftpSftp(O, S, command):
    return _file_command("SendCmd4ftpSftp")(S, O, command)


def List(S, path, O):
    try:
        O.extend(sessions.list_entries(S[0], bytes(path)))
        return Status.OK
    except SessionError as error:
        return int(error.status)


def GetHttpObject(O, url, headers, proxy, timeout, flags):
    try:
        O.append(downloads.create(url, headers, proxy, timeout, flags))
        return Status.OK
    except SessionError as error:
        return int(error.status)


def _answer(H, O, of) -> int:
    try:
        O.append(of(H[0]))
        return Status.OK
    except SessionError as error:
        return int(error.status)


def GetFileSize(H, O):
    return _answer(H, O, downloads.file_size)


def GetDownloadSize(H, O):
    return _answer(H, O, downloads.downloaded)


# Starts on a thread of the module and returns at once; the second text is the file's SHA-256 to
# check (or empty).
def Download(H, path, sha256):
    return _status(lambda: downloads.start(H[0], path, sha256))


def StopDownload(H):
    return _status(lambda: H[0].stop())


def DestroyHttpObj(H):
    downloads.destroy(H[0])
    return Status.OK


def destorySingletone():
    downloads.stop_all(2.0)
    sessions.stop_everything()
    return Status.OK
