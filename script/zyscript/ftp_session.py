"""An ftp session: the standard library's client in passive mode (extended passive where the
address is IPv6), binary by default, transfers in 1 MiB blocks, explicit TLS with the server's
certificate verified when the profile asks for it. The client blocks: its calls run on worker
threads of the module's bulk loop, each bounded by the socket time-out."""
from __future__ import annotations

import asyncio
import ftplib
import os
import posixpath
import re
import ssl
import time
from collections.abc import Callable
from datetime import datetime, timezone
from typing import Any, TypeVar

from .files import record
from .profiles import Profile
from .ssh_session import Endpoint
from .status import SessionError, Status
from .transfer import Progress, Transfer, local_target

T = TypeVar("T")
_BLOCK = 1 << 20


class _Client(ftplib.FTP_TLS):
    """Paths are the host's bytes: what is not UTF-8 goes out as it came."""

    encoding = "utf-8"

    def putline(self, line: str) -> None:
        if "\r" in line or "\n" in line:
            raise SessionError(Status.BAD_ARGUMENT, "a line break inside an ftp command")
        self.sock.sendall((line + "\r\n").encode(self.encoding, "surrogateescape"))


def _path(value: bytes) -> str:
    return value.decode("utf-8", "surrogateescape")


def _fill(data: Any, view: memoryview) -> int:
    """Reads into `view` until it is full or the connection ends; answers the bytes read."""
    filled = 0
    while filled < len(view):
        count = data.recv_into(view[filled:])
        if not count:
            break
        filled += count
    return filled


def _end_tls(data: Any) -> None:
    """Ends TLS on a data connection before it closes: the peer takes a connection closed without
    it for a cut one (and a stored file may lose its end)."""
    if isinstance(data, ssl.SSLSocket):
        data.unwrap()


def _failure(error: BaseException, what: str) -> SessionError:
    if isinstance(error, SessionError):
        return error
    if isinstance(error, ftplib.error_perm):
        return SessionError(Status.REMOTE_ERROR, f"{what}: {str(error)[:200]}")
    if isinstance(error, (ftplib.error_temp, ftplib.error_reply, ftplib.error_proto)):
        return SessionError(Status.REMOTE_ERROR, f"{what}: {str(error)[:200]}")
    if isinstance(error, TimeoutError):
        return SessionError(Status.TIMEOUT, f"{what}: the server did not answer in time")
    if isinstance(error, ConnectionRefusedError):
        return SessionError(Status.CONNECTION_REFUSED, f"{what}: the connection was refused")
    if isinstance(error, ssl.SSLCertVerificationError):
        return SessionError(Status.HOST_KEY_REJECTED, f"{what}: the server's certificate is not trusted")
    if isinstance(error, (ConnectionError, EOFError)):
        return SessionError(Status.CONNECTION_LOST, f"{what}: the connection was lost")
    if isinstance(error, OSError):
        return SessionError(Status.REMOTE_ERROR, f"{what}: {error.strerror or error}")
    return SessionError(Status.REMOTE_ERROR, f"{what}: {type(error).__name__}")


class FtpSession:
    kind = "ftp"

    def __init__(self, profile: Profile, ca_file: str | None = None) -> None:
        self.profile = profile
        self.progress = Progress()
        self._ca_file = ca_file
        self._ftp: _Client | None = None
        # The transfer type the host chose ("I" unless Ascii): listings switch the server to "A"
        # on the wire, so every transfer sets it again.
        self._type = "I"

    async def _blocking(self, what: str, call: Callable[..., T], *args: Any) -> T:
        def guarded() -> T:
            try:
                return call(*args)
            except BaseException as error:  # noqa: B902 - every failure becomes a status
                raise _failure(error, what) from None
        return await asyncio.get_running_loop().run_in_executor(None, guarded)

    def _client(self) -> _Client:
        if self._ftp is None:
            raise SessionError(Status.NOT_CONNECTED, "not connected")
        return self._ftp

    async def open(self, target: Endpoint, deadline: float) -> None:
        await self._blocking("login", self._connect, target, max(min(deadline - time.monotonic(),
                                                                      self.profile.connect_timeout), 0.001))

    def _connect(self, target: Endpoint, timeout: float) -> None:
        context = ssl.create_default_context(cafile=self._ca_file) if self.profile.ftp_tls else None
        ftp = _Client(context=context, timeout=timeout)
        try:
            ftp.connect(target.host, target.port, timeout=timeout)
            if self.profile.ftp_tls:
                ftp.auth()
            ftp.login(target.user or "anonymous", target.password or "", secure=self.profile.ftp_tls)
            if self.profile.ftp_tls:
                ftp.prot_p()  # the data connections too
            ftp.voidcmd("TYPE I")
            ftp.sock.settimeout(self.profile.command_timeout)
        except ftplib.error_perm as error:
            ftp.close()
            if str(error).startswith("530"):
                raise SessionError(Status.AUTHENTICATION_FAILED, "the server refused the login") from None
            raise
        except BaseException:
            ftp.close()
            raise
        self._ftp = ftp

    # The commands; paths are bytes, as the host gave them.

    async def cd(self, path: bytes) -> bytes:
        await self._blocking("cd", self._client().cwd, _path(path))
        return await self.pwd()

    async def pwd(self) -> bytes:
        return os.fsencode(await self._blocking("pwd", self._client().pwd))

    async def names(self, path: bytes) -> list[bytes]:
        names = await self._blocking("ls", self._client().nlst, *([_path(path)] if path else []))
        return sorted(os.fsencode(posixpath.basename(n)) for n in names if posixpath.basename(n) not in (".", ".."))

    async def long_listing(self, path: bytes) -> list[bytes]:
        lines: list[str] = []
        await self._blocking("dir", self._client().retrlines, "LIST" + (" " + _path(path) if path else ""),
                             lines.append)
        return [os.fsencode(line) for line in lines]

    async def mkdir(self, path: bytes) -> None:
        await self._blocking("mkdir", self._client().mkd, _path(path))

    async def delete(self, path: bytes) -> None:
        await self._blocking("delete", self._client().delete, _path(path))

    async def rmdir(self, path: bytes) -> None:
        await self._blocking("rmdir", self._client().rmd, _path(path))

    async def rename(self, old: bytes, new: bytes) -> None:
        await self._blocking("rename", self._client().rename, _path(old), _path(new))

    async def exists(self, path: bytes) -> bool:
        def probe() -> bool:
            try:
                self._client().sendcmd("MLST " + _path(path))
                return True
            except ftplib.error_perm as error:
                if not str(error).startswith(("500", "502")):
                    return False
            # No MLST: the folder of the path lists it.
            folder, name = posixpath.split(_path(path))
            return name in {posixpath.basename(n) for n in self._client().nlst(folder or ".")}
        return await self._blocking("exists", probe)

    async def ascii(self) -> bytes:
        await self._blocking("ascii", self._client().voidcmd, "TYPE A")
        self._type = "A"
        return b"ascii"

    async def binary(self) -> bytes:
        await self._blocking("binary", self._client().voidcmd, "TYPE I")
        self._type = "I"
        return b"binary"

    async def system(self) -> bytes:
        return os.fsencode(await self._blocking("system", self._client().sendcmd, "SYST"))

    async def remote_help(self, topic: bytes) -> bytes:
        return os.fsencode(await self._blocking("help", self._client().sendcmd,
                                                "HELP" + (" " + _path(topic) if topic else "")))

    async def raw(self, command: bytes) -> bytes:
        return os.fsencode(await self._blocking("command", self._client().sendcmd, _path(command)))

    async def get(self, remote: bytes, local: bytes, deadline: float) -> None:
        ftp = self._client()
        async with Transfer(self.progress, local_target(local)) as out:
            def fetch() -> None:
                ftp.voidcmd("TYPE " + self._type)
                try:
                    # In ascii the bytes that arrive are not the ones SIZE counts.
                    total: int | None = ftp.size(_path(remote)) if self._type == "I" else None
                except ftplib.error_perm:
                    total = None
                self.progress.start(total)
                offset = 0
                block = bytearray(_BLOCK)
                view = memoryview(block)
                with ftp.transfercmd("RETR " + _path(remote)) as data:
                    # Filled to 1 MiB from many reads, then written at once.
                    while filled := _fill(data, view):
                        out.write_at(view[:filled], offset)
                        offset += filled
                        self.progress.add(filled)
                        if time.monotonic() > deadline:
                            raise SessionError(Status.TIMEOUT, "the transfer did not end in time")
                    _end_tls(data)
                ftp.voidresp()
                if total is not None and offset != total:
                    raise SessionError(Status.CONNECTION_LOST, "the transfer ended early")
            await self._blocking("get", fetch)

    async def put(self, local: bytes, remote: bytes, deadline: float) -> None:
        ftp = self._client()
        try:
            source = open(local, "rb")
        except OSError as error:
            raise SessionError(Status.BAD_ARGUMENT, f"put: {error.strerror}") from None
        folder, name = posixpath.split(_path(remote))
        temporary = posixpath.join(folder, "." + name + ".part")

        def store() -> None:
            with source:
                self.progress.start(os.fstat(source.fileno()).st_size)
                try:
                    ftp.voidcmd("TYPE " + self._type)
                    with ftp.transfercmd("STOR " + temporary) as data:
                        while block := source.read(_BLOCK):
                            data.sendall(block)
                            self.progress.add(len(block))
                            if time.monotonic() > deadline:
                                raise SessionError(Status.TIMEOUT, "the transfer did not end in time")
                        _end_tls(data)
                    ftp.voidresp()
                    ftp.rename(temporary, _path(remote))
                except BaseException:
                    try:
                        ftp.delete(temporary)
                    except (ftplib.Error, OSError):
                        pass
                    raise
        await self._blocking("put", store)

    async def records(self, path: bytes) -> list[list[Any]]:
        def listing() -> list[list[Any]]:
            try:
                facts = ["type", "size", "modify", "unix.mode", "unix.uid", "unix.gid"]
                return [_from_facts(name, facts) for name, facts in self._client().mlsd(_path(path), facts)
                        if facts.get("type") not in ("cdir", "pdir")]
            except ftplib.error_perm as error:
                if not str(error).startswith(("500", "502")):
                    raise
            lines: list[str] = []
            self._client().retrlines("LIST" + (" " + _path(path) if path else ""), lines.append)
            return [entry for entry in map(parse_list_line, lines) if entry is not None]
        return sorted(await self._blocking("list", listing), key=lambda entry: entry[0])

    async def close(self) -> None:
        ftp, self._ftp = self._ftp, None
        if ftp is not None:
            def quit_() -> None:
                try:
                    ftp.quit()
                except (ftplib.Error, OSError, EOFError):
                    ftp.close()
            await asyncio.get_running_loop().run_in_executor(None, quit_)


_TYPE_BITS = {"dir": 0o040000, "file": 0o100000, "OS.unix=symlink": 0o120000}


def _from_facts(name: str, facts: dict[str, str]) -> list[Any]:
    mode = int(facts["unix.mode"], 8) if "unix.mode" in facts else None
    kind = _TYPE_BITS.get(facts.get("type", ""), 0o100000)
    mtime = None
    if "modify" in facts:
        stamp = datetime.strptime(facts["modify"][:14], "%Y%m%d%H%M%S").replace(tzinfo=timezone.utc)
        mtime = stamp.timestamp()
    size = int(facts["size"]) if facts.get("size", "").isdigit() else None
    uid = int(facts["unix.uid"]) if facts.get("unix.uid", "").isdigit() else None
    gid = int(facts["unix.gid"]) if facts.get("unix.gid", "").isdigit() else None
    return record(os.fsencode(name), kind | (mode if mode is not None else 0), size, mtime, uid, gid, b"")


_UNIX = re.compile(r"^([bcdlps-][rwxsStT-]{9})[+@.]?\s+\d+\s+(\S+)\s+(\S+)\s+(\d+)\s+(\w{3}\s+\d{1,2}\s+[\d:]{4,5})\s(.+)$")
_DOS = re.compile(r"^(\d{2}-\d{2}-\d{2,4})\s+(\d{1,2}:\d{2}[AP]M)\s+(<DIR>|\d+)\s+(.+)$")
_KINDS = {"d": 0o040000, "l": 0o120000, "-": 0o100000, "b": 0o060000, "c": 0o020000, "p": 0o010000, "s": 0o140000}


def _mode(text: str) -> int:
    bits = 0
    for index, char in enumerate(text[1:10]):
        if char not in "-STl":
            bits |= 1 << (8 - index)
    return _KINDS.get(text[0], 0o100000) | bits


def parse_list_line(line: str) -> list[Any] | None:
    """A record from one line of a LIST answer, in the Unix or the DOS form; None for others."""
    unix = _UNIX.match(line)
    if unix:
        mode_text, _, _, size, _, name = unix.groups()
        link = b""
        if mode_text[0] == "l" and " -> " in name:
            name, target = name.split(" -> ", 1)
            link = os.fsencode(target)
        return record(os.fsencode(name), _mode(mode_text), int(size), None, None, None, link)
    dos = _DOS.match(line)
    if dos:
        day, clock, size, name = dos.groups()
        folder = size == "<DIR>"
        return record(os.fsencode(name), (0o040000 if folder else 0o100000) | 0o644, None if folder else int(size),
                      None, None, None, b"")
    return None
