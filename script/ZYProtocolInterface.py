"""The script module the library imports: every function of the contract, translating the
library's arguments to the zyprotocol package and its outcomes to statuses and answers. See
docs/script-module.md for the contract and the statuses."""
from __future__ import annotations

# The library puts its folder and zy.dat (the package, zipped) at the front of the search path.
from zyprotocol import sessions
from zyprotocol.status import SessionError, Status


def _status(action) -> int:
    try:
        action()
        return Status.OK
    except SessionError as error:
        return int(error.status)


def GetProtocolObject(O, protocol, login, route):
    try:
        O.append(sessions.create(protocol, login, route))
        return Status.OK
    except SessionError as error:
        return int(error.status)


def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    return Status.OK


def Login(S):
    return _status(lambda: sessions.login(S[0]))


# The expect-style arguments (see docs/script-module.md): a quiet period in milliseconds, whether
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


def destorySingletone():
    sessions.stop_everything()
    return Status.OK
