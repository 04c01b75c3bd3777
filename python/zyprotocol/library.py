"""The library: loaded, started and stopped, and the maker of sessions and downloads."""
from __future__ import annotations

import ctypes
import os
import threading
import weakref
from pathlib import Path
from types import TracebackType
from typing import Sequence

from . import _locate, _native
from ._texts import Codec, Text
from .errors import LIBERR_NONE, ZYProtocolError
from .http import HttpDownload, shown_url
from .session import RouteHop, Session, route_list

__all__ = ['Library', 'Text']

_VERSION_BUFFER = 64
# The header's flag of GetHttpObject that resumes a part left by an earlier download.
_RESUME = 1


class Library:
    """The library file, loaded at once; InitializeLib by start() or on entering a `with` block,
    UninitializeLib by close() or on leaving it.

    `path`: the library file; else $ZYPROTOCOL_LIBRARY; else where the build or the installation
    put it. `encoding`: how str arguments become the library's 8-bit texts and its texts become
    str (undecodable bytes are kept as surrogate escapes).

    The library's last error is one per process, read right after each call: the codes are exact
    while one thread at a time calls the library; calls on several threads at once may see each
    other's codes (the failures themselves are still raised).
    """

    def __init__(self, path: str | os.PathLike[str] | None = None, *, encoding: str = 'utf-8') -> None:
        # Both checks come before the load: a wrong Python must never get the library mapped.
        _locate.check_python_version()
        self.path: Path = _locate.find_library(path)
        self._codec = Codec(encoding)
        self.native: ctypes.CDLL = _native.load(self.path)
        self._state = threading.Lock()
        self._started = False
        self._sessions: weakref.WeakSet[Session] = weakref.WeakSet()

    def __repr__(self) -> str:
        return f'<zyprotocol.Library {self.path}{" started" if self._started else ""}>'

    def __enter__(self) -> Library:
        self.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    @property
    def version(self) -> str:
        """The library's version text (GetLibVersion); needs no start."""
        buffer = ctypes.create_string_buffer(_VERSION_BUFFER)
        self.native.GetLibVersion(buffer, _VERSION_BUFFER)
        return buffer.value.decode('ascii')

    @property
    def encoding(self) -> str:
        return self._codec.encoding

    @encoding.setter
    def encoding(self, encoding: str) -> None:
        self._codec.encoding = encoding

    @property
    def started(self) -> bool:
        return self._started

    def start(self) -> None:
        """InitializeLib. Starting a started library does nothing; a library another host of this
        process started is used, and left running by close()."""
        with self._state:
            if self._started:
                return
            status = self.native.InitializeLib()
            code = self.native.GetLibLastError()
            if status == 0:
                self._started = True
            elif status != 2:
                raise ZYProtocolError(
                    'InitializeLib', code, status, script_status=False,
                    detail='the script module beside the library is missing or raised while loading, or '
                           'this process runs another Python version (ZYPROTOCOL_DEBUG_OUTPUT=- tells which)')

    def close(self) -> None:
        """UninitializeLib, when this object started the library: every session ends with it.
        Download objects live on until they are closed."""
        with self._state:
            if not self._started:
                return
            if self.native.UninitializeLib() == 0:
                raise ZYProtocolError('UninitializeLib', self.native.GetLibLastError(),
                                      detail='called from inside a script call; nothing changed')
            self._started = False
            for session in list(self._sessions):
                session._invalidate()
            self._sessions.clear()

    def session(self, protocol: str, host: Text, port: int | str | None = None, user: Text | None = None,
                password: Text | None = None, *, key_file: Text | None = None,
                key_password: Text | None = None, login_order: int = 1, su_user: Text | None = None,
                su_password: Text | None = None, su_list: Sequence[tuple[Text, Text]] = (),
                profile: Text | None = None, route: Sequence[RouteHop] = (), route_id: int = -1,
                observe: bool = True) -> Session:
        """A session (GetProtocolObject2; GetProtocolObjectEx when `su_list` is given, and then
        without an observer). Values left None are absent from the login values. `observe`: buffer
        what the session receives later, for receive()."""
        encode = self._codec.encode
        port_text = None if port is None else str(port)
        description = f'{protocol} session to {self._codec.decode(encode(host) or b"")}:{port_text or "default"}'
        hops, _records = route_list(route, encode)
        if su_list:
            credentials = [_native.SuCredential(encode(u), encode(p)) for u, p in su_list]
            pointers = (ctypes.POINTER(_native.SuCredential) * len(credentials))(
                *[ctypes.pointer(c) for c in credentials])
            params = _native.LoginParams(
                version=1, protocol=encode(protocol), host=encode(host),
                port=encode(port_text), username=encode(user), password=encode(password),
                loginorder=login_order, sshkeyfile=encode(key_file), sshkeypwd=encode(key_password),
                suusername=encode(su_user), supassword=encode(su_password),
                nMultihopRouteID=route_id, routeHops=hops, routeHopCount=len(route),
                strPluginName=encode(profile), suCount=len(credentials), suList=pointers)
            name, observe = 'GetProtocolObjectEx', False
            handle = self.native.GetProtocolObjectEx(ctypes.byref(params))
        else:
            name = 'GetProtocolObject2'
            handle = self.native.GetProtocolObject2(
                encode(protocol), encode(host), encode(port_text), encode(user),
                encode(password), encode(su_user), encode(su_password), route_id, hops,
                len(route), encode(profile), not observe, login_order, encode(key_file),
                encode(key_password))
        code = self.native.GetLibLastError()
        if not handle:
            raise ZYProtocolError(name, code, detail=description + ('' if code else ': the script refused it'))
        session = Session(self.native, self._codec, handle, description, observe, self._forget)
        if code != LIBERR_NONE:
            # A handle with a code: the observer asked for could not be registered.
            session.close()
            raise ZYProtocolError(name, code, detail=description + ': its observer could not be registered')
        self._sessions.add(session)
        return session

    def http(self, url: Text, *, headers: Text = '', proxy: Text = '', timeout: int = 0,
             resume: bool = False) -> HttpDownload:
        """A download object (GetHttpObject). The reference module's meanings: extra request
        `headers` as "Name: value" lines, a `proxy` as http://host:port, the seconds each read may
        wait (0: the default), `resume` a part left by an earlier download to the same file."""
        encode = self._codec.encode
        handle = self.native.GetHttpObject(encode(url), encode(headers), encode(proxy),
                                           timeout, _RESUME if resume else 0)
        code = self.native.GetLibLastError()
        shown = shown_url(self._codec.decode(encode(url) or b''))
        if not handle:
            raise ZYProtocolError('GetHttpObject', code, detail=shown + ('' if code else ': the script refused it'))
        return HttpDownload(self.native, self._codec, handle, shown)

    def _forget(self, session: Session) -> None:
        self._sessions.discard(session)
