"""Remote sessions: a handle of the library behind a context manager."""
from __future__ import annotations

import ctypes
import time
from dataclasses import dataclass
from typing import Any, Callable, Sequence

from . import _native
from ._owned import OwnedHandle
from ._texts import Codec, Text
from .errors import LIBERR_BAD_HANDLE, LIBERR_NONE, ZYProtocolError
from .records import FileEntry, take_entries, take_text

# How often receive() looks for text while it waits: RecvCmdMsg never blocks.
POLL_INTERVAL = 0.005


@dataclass(frozen=True)
class RouteHop:
    """One hop of a route, as the reference module reads it."""

    host: str
    user: str = ''
    password: str = ''
    protocol: str = 'ssh'   # "ssh" or "telnet"
    port: int = 0           # 0: the protocol's own

    def __repr__(self) -> str:
        # The password never shows, only whether there is one (str() is this too).
        password = '***' if self.password else ''
        return (f'RouteHop(host={self.host!r}, user={self.user!r}, password={password!r}, '
                f'protocol={self.protocol!r}, port={self.port!r})')


class Session(OwnedHandle):
    """A session of the library (GetProtocolObject2 / GetProtocolObjectEx), destroyed by close()
    or at the end of a `with` block. A closed session raises ClosedError for every call."""

    def __init__(self, native: ctypes.CDLL, codec: Codec, handle: Any, description: str, observed: bool,
                 forget: Callable[[Session], None]) -> None:
        super().__init__(handle)
        self._native = native
        self._codec = codec
        # Tells the library the session is gone: it no longer ends it at its close().
        self._forget = forget
        self._logged_in = False
        self.description = description
        self.observed = observed
        self._what = description

    def __repr__(self) -> str:
        return f'<zyprotocol.Session {self.description}{" closed" if self.closed else ""}>'

    def _destroy(self, handle: Any) -> None:
        self._forget(self)
        native = self._native
        native.Destory(handle)
        code = native.GetLibLastError()
        # A handle the library no longer knows is a session gone already: what close() wants.
        if code not in (LIBERR_NONE, LIBERR_BAD_HANDLE):
            raise ZYProtocolError('Destory', code, detail=f'{self.description} is destroyed all the same')

    def _invalidate(self) -> None:
        """The library destroyed the session (UninitializeLib): the handle is never used again."""
        self._handle = None

    # Sessions and commands

    def login(self) -> None:
        """Logs in (Login); a nonzero status raises ZYProtocolError with that status."""
        native = self._native
        status = native.Login(self._live())
        code = native.GetLibLastError()
        if status == 0 and code == LIBERR_NONE:
            self._logged_in = True
            return
        if status == 2 and code == LIBERR_NONE and self._logged_in:
            return  # the library's answer for a session logged in already
        raise ZYProtocolError('Login', code, status, detail=self.description)

    def send_cmd(self, command: Text, *, patterns: Sequence[Text] = (), answers: Sequence[Text] = (),
                 line_end: Text | None = None, timeout: float = 0.0, quiet_ms: int = 0,
                 keep_end: bool = False) -> str:
        """Runs a command (SendCmd) and answers its output.

        The reference module's meanings: `patterns` end the command, or with `answers` are
        questions answered with them; `timeout` in seconds (0: the profile's); `quiet_ms` ends the
        command once nothing arrives for that long; `keep_end` keeps the closing prompt or pattern.
        """
        codec = self._codec
        pattern_list = codec.text_list(patterns)
        answer_list = codec.text_list(answers)
        native = self._native
        result = native.SendCmd(self._live(), codec.encode(command), quiet_ms, int(keep_end),
                                pattern_list, len(patterns), codec.encode(line_end), timeout,
                                answer_list, len(answers))
        return self._text_answer('SendCmd', result, native.GetLibLastError())

    def send_raw(self, text: Text) -> None:
        """Writes a text to the shell (SendRawCmd); what comes back arrives through receive()."""
        native = self._native
        status = native.SendRawCmd(self._live(), self._codec.encode(text))
        code = native.GetLibLastError()
        if status != 0 or code != LIBERR_NONE:
            raise ZYProtocolError('SendRawCmd', code, status, detail=self.description)

    def receive(self, timeout: float = 0.0) -> bytes:
        """What the session received since the last call (RecvCmdMsg), waiting up to `timeout`
        seconds for something to arrive; b'' when nothing did. Bytes: a chunk may end inside a
        character."""
        native = self._native
        deadline = time.monotonic() + timeout
        while True:
            result = native.RecvCmdMsg(self._live())
            code = native.GetLibLastError()
            data = take_text(native, result)
            if code != LIBERR_NONE:
                raise ZYProtocolError('RecvCmdMsg', code, detail=self.description)
            if data:
                return data
            left = deadline - time.monotonic()
            if left <= 0:
                return b''
            time.sleep(min(POLL_INTERVAL, left))

    def receive_until(self, end: bytes, timeout: float) -> bytes:
        """Received text collected until it ends with `end`; TimeoutError after `timeout` seconds."""
        collected = b''
        deadline = time.monotonic() + timeout
        while not collected.endswith(end):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f'{self.description}: {end!r} did not arrive within {timeout} s; '
                                   f'received {collected[-200:]!r}')
            collected += self.receive(left)
        return collected

    # File commands (ftp and sftp)

    def ascii(self) -> str:
        return self._text_command('Ascii')

    def binary(self) -> str:
        return self._text_command('Binary')

    def pwd(self) -> str:
        return self._text_command('Pwd')

    def default_output_dir(self) -> str:
        return self._text_command('GetDefaultOutputDir')

    def system(self) -> str:
        return self._text_command('System')

    def cd(self, path: Text) -> str:
        return self._text_command('Cd', path)

    def dir(self, path: Text = '') -> str:
        return self._text_command('Dir', path)

    def ls(self, path: Text = '') -> str:
        return self._text_command('Ls', path)

    def mkdir(self, path: Text) -> str:
        return self._text_command('Mkdir', path)

    def help(self, topic: Text = '') -> str:
        return self._text_command('Help', topic)

    def remote_help(self, topic: Text = '') -> str:
        return self._text_command('RemoteHelp', topic)

    def command(self, line: Text) -> str:
        """A raw protocol command line (SendCmd4ftpsftp)."""
        return self._text_command('SendCmd4ftpsftp', line)

    def delete(self, path: Text) -> None:
        self._done('Delete', path)

    def rmdir(self, path: Text) -> None:
        self._done('RmDir', path)

    def get(self, remote: Text, local: Text) -> None:
        self._done('Get', remote, local)

    def put(self, local: Text, remote: Text) -> None:
        self._done('Put', local, remote)

    def rename(self, old: Text, new: Text) -> None:
        self._done('Rename', old, new)

    def exists(self, path: Text) -> bool:
        """IsPathExist: whether the path exists. A check that failed (the script answered a nonzero
        status) raises ZYProtocolError: it is no False."""
        answer, code = self._call('IsPathExist', path)
        if code != LIBERR_NONE:
            raise ZYProtocolError('IsPathExist', code, detail=self.description)
        return bool(answer)

    def list(self, path: Text = '') -> list[FileEntry]:
        """The entries of a folder (List); [] for an empty one. A listing that failed (the script
        answered a nonzero status) raises ZYProtocolError: it is no empty listing."""
        head, code = self._call('List', path)
        entries = take_entries(self._native, head, self._codec.decode)
        if code != LIBERR_NONE:
            raise ZYProtocolError('List', code, detail=self.description)
        return entries

    def _call(self, name: str, *texts: Text) -> tuple[Any, int]:
        """One call with the session's handle and encoded texts, and the last error right after."""
        encoded = [self._codec.encode(text) for text in texts]
        native = self._native
        answer = getattr(native, name)(self._live(), *encoded)
        return answer, native.GetLibLastError()

    def _text_command(self, name: str, *texts: Text) -> str:
        result, code = self._call(name, *texts)
        return self._text_answer(name, result, code)

    def _text_answer(self, name: str, result: Any, code: int) -> str:
        # An answer that comes with a code is one the script gave no readable text for.
        data = take_text(self._native, result)
        if data is None or code != LIBERR_NONE:
            raise ZYProtocolError(name, code, detail=self.description)
        return self._codec.decode(data)

    def _done(self, name: str, *texts: Text) -> None:
        done, code = self._call(name, *texts)
        if not done or code != LIBERR_NONE:
            raise ZYProtocolError(name, code, detail=self.description)


def route_list(hops: Sequence[RouteHop], encode: Callable[[Text | None], bytes | None]) -> tuple[Any, list[Any]]:
    """A RouteHop** array for the library and the records it points to (kept alive by the caller)."""
    records = [_native.RouteHop(encode(hop.host), encode(hop.user), encode(hop.password),
                                encode(hop.protocol), hop.port) for hop in hops]
    if not records:
        return None, records
    array = (ctypes.POINTER(_native.RouteHop) * len(records))(*[ctypes.pointer(r) for r in records])
    return array, records
