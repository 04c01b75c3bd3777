"""The library's C interface for ctypes: its records and the prototype of every export."""
from __future__ import annotations

import ctypes
import os
from ctypes import POINTER, c_bool, c_char, c_char_p, c_float, c_int
from typing import Any, Final

from . import _contract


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

# Each C type of the header as ctypes spells it.
C_TYPES: Final[dict[str, Any]] = {
    'void': None, 'int': c_int, 'bool': c_bool, 'float': c_float,
    'char*': c_char_p, 'const char*': c_char_p, 'const char**': TextList,
    'ProtocolSession*': Session_p, 'HttpObject*': Http_p, 'CmdResult*': CmdResult_p, 'FileObject*': FileObject_p,
    'LoginParams*': POINTER(LoginParams), 'RouteHop**': RouteHopList,
}

# Every export of interface/ZYProtocol.h: (name, restype, argtypes), in the header's order. The
# build writes _contract.FUNCTIONS from the header.
PROTOTYPES: Final[tuple[tuple[str, Any, tuple[Any, ...]], ...]] = tuple(
    (name, C_TYPES[returned], tuple(C_TYPES[param] for param in params))
    for name, returned, params in _contract.FUNCTIONS)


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
