"""The library: loaded, started and stopped, and the maker of sessions and downloads."""
from __future__ import annotations

import ctypes
import os
import threading
import weakref
from pathlib import Path
from types import TracebackType
from typing import Any, Sequence, Union

from . import _locate, _native
from .errors import LIBERR_NONE, ZYProtocolError
from .http import HttpDownload, shown_url
from .session import RouteHop, Session, route_list

# A text for the library: str (encoded with the library's encoding), bytes, or a path.
Text = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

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
        self.encoding = encoding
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
        port_text = None if port is None else str(port)
        description = f'{protocol} session to {self._decode(self._encode(host) or b"")}:{port_text or "default"}'
        hops, _records = route_list(route, self._encode)
        if su_list:
            credentials = [_native.SuCredential(self._encode(u), self._encode(p)) for u, p in su_list]
            pointers = (ctypes.POINTER(_native.SuCredential) * len(credentials))(
                *[ctypes.pointer(c) for c in credentials])
            params = _native.LoginParams(
                version=1, protocol=self._encode(protocol), host=self._encode(host),
                port=self._encode(port_text), username=self._encode(user), password=self._encode(password),
                loginorder=login_order, sshkeyfile=self._encode(key_file), sshkeypwd=self._encode(key_password),
                suusername=self._encode(su_user), supassword=self._encode(su_password),
                nMultihopRouteID=route_id, routeHops=hops, routeHopCount=len(route),
                strPluginName=self._encode(profile), suCount=len(credentials), suList=pointers)
            name, observe = 'GetProtocolObjectEx', False
            handle = self.native.GetProtocolObjectEx(ctypes.byref(params))
        else:
            name = 'GetProtocolObject2'
            handle = self.native.GetProtocolObject2(
                self._encode(protocol), self._encode(host), self._encode(port_text), self._encode(user),
                self._encode(password), self._encode(su_user), self._encode(su_password), route_id, hops,
                len(route), self._encode(profile), not observe, login_order, self._encode(key_file),
                self._encode(key_password))
        code = self.native.GetLibLastError()
        if not handle:
            raise ZYProtocolError(name, code, detail=description + ('' if code else ': the script refused it'))
        session = Session(self, handle, description, observe)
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
        handle = self.native.GetHttpObject(self._encode(url), self._encode(headers), self._encode(proxy),
                                           timeout, _RESUME if resume else 0)
        code = self.native.GetLibLastError()
        shown = shown_url(self._decode(self._encode(url) or b''))
        if not handle:
            raise ZYProtocolError('GetHttpObject', code, detail=shown + ('' if code else ': the script refused it'))
        return HttpDownload(self, handle, shown)

    def _forget(self, session: Session) -> None:
        self._sessions.discard(session)

    def _encode(self, value: Text | None) -> bytes | None:
        if value is None:
            return None
        text = os.fspath(value)
        data = text if isinstance(text, bytes) else text.encode(self.encoding, 'surrogateescape')
        if b'\0' in data:
            # Not the text itself: it may be a password.
            raise ValueError(f'a text for the library holds a zero byte (byte {data.index(0)} of {len(data)})')
        return data

    def _decode(self, data: bytes) -> str:
        return data.decode(self.encoding, 'surrogateescape')

    def _text_list(self, texts: Sequence[Text]) -> Any:
        if not texts:
            return None
        return (ctypes.c_char_p * len(texts))(*[self._encode(text) for text in texts])
