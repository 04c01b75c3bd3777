"""An ftp session: the standard library's client in passive mode (extended passive where the
address is IPv6), binary by default, transfers in 1 MiB blocks, explicit TLS with the server's
certificate verified when the profile asks for it. The client blocks: each call runs on a worker
thread of its own, bounded by a deadline; at the deadline (or when the call is cancelled) its
sockets are shut down and the worker is joined before the call answers, so that nothing of it
reads, writes or holds a local file afterwards."""
from __future__ import annotations

import asyncio
import contextlib
import ftplib
import os
import posixpath
import re
import socket
import ssl
import struct
import threading
import time
from collections.abc import Callable, Iterator
from datetime import datetime, timezone
from typing import Any, TypeVar

from .. import settings
from ..files import record
from ..profiles import Profile
from ..request import Endpoint, Request
from ..status import SessionError, Status
from ..transfer import Progress, Transfer, local_target
from .peer import BULK_LOOP

T = TypeVar("T")
_BLOCK = 1 << 20
# The name of the worker threads: one per call, none left once the call has answered.
WORKER_NAME = "zyprotocol-ftp"
# A worker ended early first loses its data connection and has this long to read the reply that
# ends the transfer (and to remove a partial upload); then its control connection is shut too.
# Both stages fit in the second a host's thread waits beyond a deadline.
_GRACE = 0.5
_JOIN = 0.3
# What a worker ended by the session's close has, at most, to say goodbye.
_QUIT_BOUND = 0.4


class _Client(ftplib.FTP_TLS):
    """Paths are the host's bytes: what is not UTF-8 goes out as it came. A reply holds at most
    `max_answer` bytes."""

    encoding = "utf-8"
    max_answer = 64 << 20
    # A reply was not read to its end: what is left of it would answer the next command.
    out_of_step = False

    def putline(self, line: str) -> None:
        if "\r" in line or "\n" in line:
            raise SessionError(Status.BAD_ARGUMENT, "a line break inside an ftp command")
        self.sock.sendall((line + "\r\n").encode(self.encoding, "surrogateescape"))

    def getline(self) -> str:
        try:
            return super().getline()
        except ftplib.Error:  # a line past the client's limit, read in part
            self.out_of_step = True
            raise

    def getmultiline(self) -> str:
        line = self.getline()
        if line[3:4] != "-":
            return line
        code, lines, size = line[:3], [line], len(line)
        while True:
            following = self.getline()
            size += len(following) + 1
            if size > self.max_answer:
                self.out_of_step = True
                raise SessionError(Status.TOO_LARGE, "a reply of the server passed ZYPROTOCOL_MAX_ANSWER")
            lines.append(following)
            if following[:3] == code and following[3:4] != "-":
                return "\n".join(lines)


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


def _shut(sock: Any, reset: bool = False) -> None:
    """Wakes whatever blocks on `sock` in another thread, and makes its next read or write fail;
    with `reset` its close resets the connection, dropping what is still queued to send."""
    try:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        socket.socket.shutdown(sock, socket.SHUT_RDWR)  # beneath TLS: a plain shut-down of the socket
    except (OSError, ValueError):
        pass


class _Job:
    """One blocking call and what ends it early: `end_data` shuts its data connection and refuses
    its further local writes, `end_control` shuts the control connection as well. The lock is held
    only around a local write and around (un)registering the data connection, never while a
    socket blocks, so ending waits at most for one block's write."""

    def __init__(self, client: _Client | None) -> None:
        self.client = client
        self.ended: SessionError | None = None  # why it was ended early
        # The control connection is out of step or shut: the session drops it.
        self.broken = False
        # A transfer began (its data connection opened) and the reply that ends it is unread.
        self.pending = False
        self._lock = threading.Lock()
        self._data: Any = None

    def check(self) -> None:
        if self.ended is not None:
            raise self.ended

    def write(self, out: Transfer, data: memoryview, offset: int) -> None:
        with self._lock:
            self.check()
            out.write_at(data, offset)

    @contextlib.contextmanager
    def data(self, command: str) -> Iterator[Any]:
        """The data connection of `command`, shut by `end_data` from another thread."""
        assert self.client is not None
        connection = self.client.transfercmd(command)
        self.pending = True
        try:
            with self._lock:
                self.check()
                self._data = connection
            yield connection
        finally:
            with self._lock:
                self._data = None
            connection.close()

    def end_data(self, why: SessionError) -> None:
        with self._lock:
            if self.ended is None:
                self.ended = why
            if self._data is not None:
                _shut(self._data, reset=True)

    def end_control(self) -> None:
        self.broken = True
        if self.client is not None and self.client.sock is not None:
            _shut(self.client.sock)


async def _settled(done: asyncio.Future[Any], seconds: float) -> tuple[bool, bool]:
    """Waits up to `seconds` for `done`, through cancellations: a worker is ended in any case.
    Answers whether it is done and whether the wait was cancelled."""
    end = time.monotonic() + seconds
    cancelled = False
    while not done.done() and (left := end - time.monotonic()) > 0:
        try:
            await asyncio.wait({done}, timeout=left)
        except asyncio.CancelledError:
            cancelled = True
    return done.done(), cancelled


def _resolve(done: asyncio.Future[Any], outcome: tuple[bool, Any]) -> None:
    if not done.done():
        done.set_result(outcome)


class FtpSession:
    kind = "ftp"
    has_shell, file_commands, listings, mml_commands = False, True, True, False
    loop = BULK_LOOP

    def __init__(self, profile: Profile, on_text: Callable[[bytes], None] | None = None) -> None:
        # `on_text` is for shells: nothing arrives here outside a command.
        self.profile = profile
        self.progress = Progress()
        self._ftp: _Client | None = None
        # The transfer type the host chose ("I" unless Ascii): listings switch the server to "A"
        # on the wire, so every transfer sets it again.
        self._type = "I"
        # The worker running now: (job, its outcome, its thread).
        self._running: tuple[_Job, asyncio.Future[Any], threading.Thread] | None = None
        # Entries the last listing left out, as it could not read them.
        self.skipped = 0

    async def _blocking(self, what: str, call: Callable[..., T], *args: Any, deadline: float | None = None,
                        client: _Client | None = None) -> T:
        """`call(job, *args)` on a worker thread, ended at `deadline` (the command time-out from now
        unless given) or when this is cancelled; the worker is stopped before this answers."""
        if deadline is None:
            deadline = time.monotonic() + self.profile.command_timeout
        job = _Job(client if client is not None else self._client())
        loop = asyncio.get_running_loop()
        done: asyncio.Future[tuple[bool, Any]] = loop.create_future()

        def work() -> None:
            try:
                outcome: tuple[bool, Any] = (True, call(job, *args))
            except BaseException as error:  # noqa: B902 - every failure becomes a status
                outcome = (False, job.ended if job.ended is not None else _failure(error, what))
            try:
                loop.call_soon_threadsafe(_resolve, done, outcome)
            except RuntimeError:  # the loop is closed: nobody waits any more
                pass

        thread = threading.Thread(target=work, name=WORKER_NAME, daemon=True)
        running = self._running = (job, done, thread)
        thread.start()
        cancelled = False
        try:
            try:
                await asyncio.wait({done}, timeout=max(deadline - time.monotonic(), 0))
            except asyncio.CancelledError:  # a time-out of the host's wait, or the module's shut-down
                cancelled = True
            if not done.done():
                why = SessionError(Status.NOT_CONNECTED, f"{what}: stopped") if cancelled else \
                    SessionError(Status.TIMEOUT, f"{what}: no end in time")
                cancelled = await self._end(running, why) or cancelled
        finally:
            if done.done():
                thread.join(_JOIN)  # it has only to return
            if self._running is running:
                self._running = None
            if job.client is not None and (job.broken or job.client.out_of_step):
                if self._ftp is job.client:
                    self._ftp = None
                job.client.close()
        if cancelled:
            raise asyncio.CancelledError
        if not done.done():
            raise job.ended or SessionError(Status.TIMEOUT, f"{what}: no end in time")
        succeeded, value = done.result()
        if not succeeded:
            raise value
        return value

    async def _end(self, running: tuple[_Job, asyncio.Future[Any], threading.Thread], why: SessionError) -> bool:
        """Ends a worker early, in two stages (see _GRACE). Answers whether this was cancelled
        meanwhile."""
        job, done, thread = running
        job.end_data(why)
        finished, cancelled = await _settled(done, _GRACE)
        if not finished:
            job.end_control()
            _, again = await _settled(done, _JOIN)
            cancelled = cancelled or again
        return cancelled

    def _client(self) -> _Client:
        if self._ftp is None:
            raise SessionError(Status.NOT_CONNECTED, "not connected")
        return self._ftp

    async def open(self, request: Request, deadline: float) -> None:
        now = settings.current()
        context = ssl.create_default_context(cafile=now.ca_file) if self.profile.ftp_tls else None
        timeout = max(min(deadline - time.monotonic(), self.profile.connect_timeout), 0.001)
        ftp = _Client(context=context, timeout=timeout)
        ftp.max_answer = now.max_answer
        try:
            await self._blocking("login", self._connect, ftp, request.target, timeout, deadline=deadline,
                                 client=ftp)
        except BaseException:
            ftp.close()
            raise
        self._ftp = ftp

    def _connect(self, job: _Job, ftp: _Client, target: Endpoint, timeout: float) -> None:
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
            if str(error).startswith("530"):
                raise SessionError(Status.AUTHENTICATION_FAILED, "the server refused the login") from None
            raise

    def _command(self, what: str, method: Callable[..., T], *args: Any) -> Any:
        """A call of one of the client's own methods on a worker."""
        return self._blocking(what, lambda job, *a: method(*a), *args)

    # The commands; paths are bytes, as the host gave them.

    async def cd(self, path: bytes) -> bytes:
        await self._command("cd", self._client().cwd, _path(path))
        return await self.pwd()

    async def pwd(self) -> bytes:
        return os.fsencode(await self._command("pwd", self._client().pwd))

    def _lines(self, job: _Job, command: str) -> list[str]:
        """The lines a listing command answers on its data connection, at most
        ZYPROTOCOL_MAX_LISTING bytes of them; the transfer's reply read."""
        assert job.client is not None
        cap = settings.current().max_listing
        lines: list[str] = []
        size = 0
        job.client.voidcmd("TYPE A")
        try:
            with job.data(command) as data, data.makefile("rb") as stream:
                while line := stream.readline(min(cap - size + 1, job.client.maxline + 1)):
                    size += len(line)
                    if size > cap:
                        raise SessionError(Status.TOO_LARGE, "the listing passed ZYPROTOCOL_MAX_LISTING")
                    if len(line) > job.client.maxline:
                        raise SessionError(Status.REMOTE_ERROR, "a line of the listing is too long")
                    lines.append(line.rstrip(b"\r\n").decode(job.client.encoding, "surrogateescape"))
                job.check()  # a connection shut by the deadline ends like a complete listing
                _end_tls(data)
            job.pending = False
            job.client.voidresp()
        except BaseException:
            self._after_failed_transfer(job)
            raise
        return lines

    async def names(self, path: bytes) -> list[bytes]:
        names = await self._blocking("ls", self._lines, "NLST" + (" " + _path(path) if path else ""))
        return sorted(os.fsencode(posixpath.basename(n)) for n in names
                      if n and posixpath.basename(n) not in (".", ".."))

    async def long_listing(self, path: bytes) -> list[bytes]:
        lines = await self._blocking("dir", self._lines, "LIST" + (" " + _path(path) if path else ""))
        return [os.fsencode(line) for line in lines]

    async def mkdir(self, path: bytes) -> None:
        await self._command("mkdir", self._client().mkd, _path(path))

    async def delete(self, path: bytes) -> None:
        await self._command("delete", self._client().delete, _path(path))

    async def rmdir(self, path: bytes) -> None:
        await self._command("rmdir", self._client().rmd, _path(path))

    async def rename(self, old: bytes, new: bytes) -> None:
        await self._command("rename", self._client().rename, _path(old), _path(new))

    async def exists(self, path: bytes) -> bool:
        def probe(job: _Job) -> bool:
            try:
                self._client().sendcmd("MLST " + _path(path))
                return True
            except ftplib.error_perm as error:
                if not str(error).startswith(("500", "502")):
                    return False
            # No MLST: the folder of the path lists it.
            folder, name = posixpath.split(_path(path))
            return name in {posixpath.basename(n) for n in self._lines(job, "NLST " + (folder or "."))}
        return await self._blocking("exists", probe)

    async def ascii(self) -> bytes:
        await self._command("ascii", self._client().voidcmd, "TYPE A")
        self._type = "A"
        return b"ascii"

    async def binary(self) -> bytes:
        await self._command("binary", self._client().voidcmd, "TYPE I")
        self._type = "I"
        return b"binary"

    async def system(self) -> bytes:
        return os.fsencode(await self._command("system", self._client().sendcmd, "SYST"))

    async def remote_help(self, topic: bytes) -> bytes:
        return os.fsencode(await self._command("help", self._client().sendcmd,
                                               "HELP" + (" " + _path(topic) if topic else "")))

    async def raw(self, command: bytes) -> bytes:
        return os.fsencode(await self._command("command", self._client().sendcmd, _path(command)))

    def _size(self, ftp: _Client, remote: str) -> int | None:
        """The size SIZE announces; None where the server has none (or answers no number)."""
        try:
            reply = ftp.sendcmd("SIZE " + remote)
        except ftplib.error_perm:
            return None
        text = reply[3:].strip()
        return int(text) if reply[:3] == "213" and text.isdigit() else None

    @staticmethod
    def _after_failed_transfer(job: _Job) -> None:
        """Reads the reply that ends a transfer cut short (426 and the like), so that the next
        command is answered by its own reply; where none comes the connection is out of step."""
        client = job.client
        if job.pending and client is not None and client.sock is not None:
            job.pending = False
            bound = client.sock.gettimeout()
            try:
                client.sock.settimeout(min(bound or _GRACE, _GRACE))
                client.getresp()
            except ftplib.Error:
                pass
            except BaseException:  # noqa: B902 - the failure that ended the transfer is the one told
                job.broken = True
            finally:
                if client.sock is not None:
                    with contextlib.suppress(OSError):
                        client.sock.settimeout(bound)

    async def get(self, remote: bytes, local: bytes, deadline: float) -> None:
        ftp = self._client()
        cap = settings.current().max_download

        def fetch(job: _Job, out: Transfer) -> None:
            ftp.voidcmd("TYPE " + self._type)
            # In ascii the bytes that arrive are not the ones SIZE counts.
            total = self._size(ftp, _path(remote)) if self._type == "I" else None
            if total is not None and cap and total > cap:
                raise SessionError(Status.TOO_LARGE, "the file passes ZYPROTOCOL_MAX_DOWNLOAD")
            # Never more than the server announced, nor than the setting allows.
            limit = total if total is not None else (cap or None)
            self.progress.start(total)
            offset = 0
            block = bytearray(_BLOCK)
            view = memoryview(block)
            try:
                with job.data("RETR " + _path(remote)) as data:
                    # Filled to 1 MiB from many reads, then written at once; one byte past the
                    # limit is asked for, to see the server send more than it may.
                    while filled := _fill(data, view if limit is None else view[:min(_BLOCK, limit - offset + 1)]):
                        if limit is not None and offset + filled > limit:
                            raise SessionError(Status.TOO_LARGE, "the server sent more than it announced"
                                               if limit == total else "the file passes ZYPROTOCOL_MAX_DOWNLOAD")
                        job.write(out, view[:filled], offset)
                        offset += filled
                        self.progress.add(filled)
                    job.check()
                    _end_tls(data)
                job.pending = False
                ftp.voidresp()
            except BaseException:
                self._after_failed_transfer(job)
                raise
            if total is not None and offset != total:
                raise SessionError(Status.CONNECTION_LOST, "the transfer ended early")

        async with Transfer(self.progress, local_target(local)) as out:
            # Answers only once the worker is stopped: the file it writes closes after.
            await self._blocking("get", fetch, out, deadline=deadline)

    async def put(self, local: bytes, remote: bytes, deadline: float) -> None:
        ftp = self._client()
        try:
            source = open(local, "rb")
        except OSError as error:
            raise SessionError(Status.BAD_ARGUMENT, f"put: {error.strerror}") from None
        folder, name = posixpath.split(_path(remote))
        temporary = posixpath.join(folder, "." + name + ".part")

        def store(job: _Job) -> None:
            with source:
                self.progress.start(os.fstat(source.fileno()).st_size)
                try:
                    ftp.voidcmd("TYPE " + self._type)
                    with job.data("STOR " + temporary) as data:
                        while block := source.read(_BLOCK):
                            job.check()
                            data.sendall(block)
                            self.progress.add(len(block))
                        _end_tls(data)
                    job.pending = False
                    ftp.voidresp()
                    ftp.rename(temporary, _path(remote))
                except BaseException:
                    # The partial file goes, where the control connection still answers.
                    self._after_failed_transfer(job)
                    if not job.broken:
                        try:
                            ftp.delete(temporary)
                        except ftplib.Error:
                            pass
                        except BaseException:  # noqa: B902 - the failure that ended the transfer is told
                            job.broken = True
                    raise
        await self._blocking("put", store, deadline=deadline)

    async def records(self, path: bytes) -> list[list[Any]]:
        def listing(job: _Job) -> list[list[Any]]:
            ftp = self._client()
            entries: list[list[Any]] = []
            skipped = 0
            try:
                ftp.sendcmd("OPTS MLST " + ";".join(_FACTS) + ";")
                lines = self._lines(job, "MLSD" + (" " + _path(path) if path else ""))
            except ftplib.error_perm:
                # Any permanent refusal of MLSD or of its options: the older LIST.
                lines = None
            if lines is not None:
                for line in lines:
                    entry = _from_mlsd_line(line)
                    if entry is _CURRENT_OR_PARENT:
                        continue
                    if entry is None:
                        skipped += 1
                    else:
                        entries.append(entry)
            else:
                for line in self._lines(job, "LIST" + (" " + _path(path) if path else "")):
                    entry = parse_list_line(line)
                    if entry is not None:
                        entries.append(entry)
                    elif not line.startswith("total "):
                        skipped += 1
            self.skipped = skipped
            return entries
        return sorted(await self._blocking("list", listing), key=lambda entry: entry[0])

    async def close(self) -> None:
        running = self._running
        if running is not None:  # a call still runs (a shut-down): it is ended first
            await self._end(running, SessionError(Status.NOT_CONNECTED, "the session was closed"))
        ftp, self._ftp = self._ftp, None
        if ftp is not None:
            def quit_(job: _Job) -> None:
                try:
                    ftp.quit()
                except (ftplib.Error, OSError, EOFError, SessionError):
                    pass
            try:
                await self._blocking("close", quit_, deadline=time.monotonic() + _QUIT_BOUND, client=ftp)
            except SessionError:
                pass
            finally:
                ftp.close()


_FACTS = ["type", "size", "modify", "unix.mode", "unix.uid", "unix.gid"]
_TYPE_BITS = {"dir": 0o040000, "file": 0o100000, "os.unix=symlink": 0o120000}
# What _from_mlsd_line answers for the entries of the folder itself and of its parent.
_CURRENT_OR_PARENT: list[Any] = []


def _from_facts(name: str, facts: dict[str, str]) -> list[Any]:
    """A record from an entry's facts; ValueError for a fact that is not what it must be."""
    mode = int(facts["unix.mode"], 8) if "unix.mode" in facts else None
    if mode is not None and not 0 <= mode <= 0o7777:
        raise ValueError("unix.mode")
    kind = _TYPE_BITS.get(facts.get("type", "").lower(), 0o100000)
    mtime = None
    if "modify" in facts:
        stamp = datetime.strptime(facts["modify"][:14], "%Y%m%d%H%M%S").replace(tzinfo=timezone.utc)
        mtime = stamp.timestamp()
    size = int(facts["size"]) if facts.get("size", "").isdigit() else None
    uid = int(facts["unix.uid"]) if facts.get("unix.uid", "").isdigit() else None
    gid = int(facts["unix.gid"]) if facts.get("unix.gid", "").isdigit() else None
    return record(os.fsencode(name), kind | (mode if mode is not None else 0), size, mtime, uid, gid, b"")


def _from_mlsd_line(line: str) -> list[Any] | None:
    """A record from one line of an MLSD answer ("fact=value;fact=value; name"); the folder's own
    entries answer _CURRENT_OR_PARENT, a line that cannot be read None."""
    facts_text, space, name = line.partition(" ")
    if not space or not name:
        return None
    facts: dict[str, str] = {}
    for fact in facts_text.removesuffix(";").split(";"):
        key, _, value = fact.partition("=")
        facts[key.lower()] = value
    if facts.get("type", "").lower() in ("cdir", "pdir"):
        return _CURRENT_OR_PARENT
    try:
        return _from_facts(name, facts)
    except (ValueError, OverflowError):
        return None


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
