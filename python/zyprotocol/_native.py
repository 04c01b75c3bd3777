"""The library's C interface for ctypes: its records and the prototype of every export."""
from __future__ import annotations

import ctypes
import os
from ctypes import POINTER, c_bool, c_char, c_char_p, c_float, c_int
from typing import Any, Final


class CmdResult(ctypes.Structure):
    # `text` is a counted block that may hold zero bytes: not c_char_p, which stops at the first.
    _fields_ = [('text', POINTER(c_char)), ('length', c_int)]


class FileObject(ctypes.Structure):
    pass


FileObject._fields_ = [
    ('text0', POINTER(c_char)), ('text0Length', c_int),
    ('text1', POINTER(c_char)), ('text1Length', c_int),
    ('number2', c_int), ('number3', c_int),
    ('text4', POINTER(c_char)), ('text4Length', c_int),
    ('text5', POINTER(c_char)), ('text5Length', c_int),
    ('number6', c_int),
    ('real7', c_float), ('real8', c_float), ('real9', c_float),
    ('next', POINTER(FileObject)),
]


class RouteHop(ctypes.Structure):
    _fields_ = [('hopText0', c_char_p), ('hopText1', c_char_p), ('hopText2', c_char_p),
                ('hopText3', c_char_p), ('hopNumber', c_int)]


class SuCredential(ctypes.Structure):
    _fields_ = [('suUser', c_char_p), ('suPassword', c_char_p)]


class LoginParams(ctypes.Structure):
    _fields_ = [
        ('version', c_int),
        ('protocol', c_char_p), ('host', c_char_p), ('port', c_char_p),
        ('username', c_char_p), ('password', c_char_p),
        ('loginorder', c_int),
        ('sshkeyfile', c_char_p), ('sshkeypwd', c_char_p),
        ('suusername', c_char_p), ('supassword', c_char_p),
        ('nMultihopRouteID', c_int),
        ('routeHops', POINTER(POINTER(RouteHop))), ('routeHopCount', c_int),
        ('strPluginName', c_char_p),
        ('suCount', c_int), ('suList', POINTER(POINTER(SuCredential))),
    ]


# The opaque handle types: distinct pointer types, so that ctypes refuses a download handle where
# a session handle belongs before the call is made.
class ProtocolSession(ctypes.Structure):
    pass


class HttpObject(ctypes.Structure):
    pass


Session_p = POINTER(ProtocolSession)
Http_p = POINTER(HttpObject)
CmdResult_p = POINTER(CmdResult)
FileObject_p = POINTER(FileObject)
TextList = POINTER(c_char_p)
RouteHopList = POINTER(POINTER(RouteHop))

_S, _T = Session_p, c_char_p
_OBJECT_ARGS = (c_char_p, c_char_p, c_char_p, c_char_p, c_char_p, c_char_p, c_char_p,
                c_int, RouteHopList, c_int, c_char_p, c_bool)

# Every export of interface/ZYProtocol.h: (name, restype, argtypes), in the header's order.
PROTOTYPES: Final[tuple[tuple[str, Any, tuple[Any, ...]], ...]] = (
    ('GetLibVersion', c_int, (c_char_p, c_int)),
    ('GetLibLastError', c_int, ()),
    ('InitializeLib', c_int, ()),
    ('UninitializeLib', c_int, ()),
    ('GetProtocolObject', Session_p, _OBJECT_ARGS),
    ('GetProtocolObject2', Session_p, _OBJECT_ARGS + (c_int, c_char_p, c_char_p)),
    ('GetProtocolObjectEx', Session_p, (POINTER(LoginParams),)),
    ('Login', c_int, (_S,)),
    ('SendCmd', CmdResult_p, (_S, _T, c_int, c_int, TextList, c_int, _T, c_float, TextList, c_int)),
    ('SendRawCmd', c_int, (_S, _T)),
    ('Destory', None, (_S,)),
    ('RecvCmdMsg', CmdResult_p, (_S,)),
    ('DelelteCmdResult', None, (CmdResult_p,)),
    ('Ascii', CmdResult_p, (_S,)),
    ('Binary', CmdResult_p, (_S,)),
    ('Pwd', CmdResult_p, (_S,)),
    ('GetDefaultOutputDir', CmdResult_p, (_S,)),
    ('System', CmdResult_p, (_S,)),
    ('Cd', CmdResult_p, (_S, _T)),
    ('Dir', CmdResult_p, (_S, _T)),
    ('Ls', CmdResult_p, (_S, _T)),
    ('Mkdir', CmdResult_p, (_S, _T)),
    ('Help', CmdResult_p, (_S, _T)),
    ('RemoteHelp', CmdResult_p, (_S, _T)),
    ('SendCmd4ftpsftp', CmdResult_p, (_S, _T)),
    ('Delete', c_bool, (_S, _T)),
    ('RmDir', c_bool, (_S, _T)),
    ('IsPathExist', c_bool, (_S, _T)),
    ('Get', c_bool, (_S, _T, _T)),
    ('Put', c_bool, (_S, _T, _T)),
    ('Rename', c_bool, (_S, _T, _T)),
    ('List', FileObject_p, (_S, _T)),
    ('DeleteFileObject', None, (FileObject_p,)),
    ('GetHttpObject', Http_p, (_T, _T, _T, c_int, c_int)),
    ('GetFileSize', c_int, (Http_p,)),
    ('GetDownloadSize', c_int, (Http_p,)),
    ('Download', c_int, (Http_p, _T, _T)),
    ('StopDownload', c_int, (Http_p,)),
    ('DestoryHttpObj', None, (Http_p,)),
    ('initZYProtocol', None, ()),
)


def load(path: str | os.PathLike[str]) -> ctypes.CDLL:
    """The library at `path` with every prototype applied.

    CDLL, not PyDLL: CDLL gives the interpreter lock up around each call and the library takes it
    itself when it calls the script, so that a call waiting on the network (a login, a transfer)
    lets the host's other threads and the script's own threads run. PyDLL would hold the lock
    across the call: the library copes, but every other thread of the host stands still.
    """
    native = ctypes.CDLL(os.fspath(path))
    for name, restype, argtypes in PROTOTYPES:
        function = getattr(native, name)
        function.restype = restype
        function.argtypes = argtypes
    return native
