"""An sftp session on the ssh base: the same route, authentication and host keys as a shell
session, then the file commands. Transfers keep many large requests in flight, so that their
speed is not bound by the round trip, and land under a temporary name renamed when complete."""
from __future__ import annotations

import asyncio
import contextlib
import os
import posixpath
import stat
import time
from collections.abc import Awaitable, Callable, Iterator
from typing import Any

from ..files import record
from ..profiles import Profile
from ..request import Request
from ..settings import current as current_settings
from ..status import SessionError, Status
from ..transfer import Progress, Transfer, local_target
from .peer import BULK_LOOP
from .ssh_session import SshSession, load_library

# What OpenSSH's sftp server answers in one read at most; a larger request is cut short.
_BLOCK = 255 * 1024
_IN_FLIGHT = 32
_WINDOW = 8 * 1024 * 1024
_PACKET = 128 * 1024
# How long cleaning up after a failed or stopped transfer (closing the remote file, removing the
# remote temporary) may take, and how long closing the session waits for a transfer to stop.
_CLEANUP_WAIT = 5.0
# Room for a packet's own fields besides the data or names it carries.
_PACKET_FIELDS = 1024


def _failure(error: BaseException, what: str) -> SessionError:
    asyncssh = load_library()
    if isinstance(error, SessionError):
        return error
    if isinstance(error, asyncssh.SFTPNoSuchFile):
        return SessionError(Status.REMOTE_ERROR, f"{what}: no such file")
    if isinstance(error, asyncssh.SFTPPermissionDenied):
        return SessionError(Status.REMOTE_ERROR, f"{what}: permission denied")
    if isinstance(error, asyncssh.SFTPError):
        return SessionError(Status.REMOTE_ERROR, f"{what}: {error.reason}")
    if isinstance(error, (asyncssh.DisconnectError, asyncssh.ConnectionLost, ConnectionError)):
        return SessionError(Status.CONNECTION_LOST, f"{what}: the connection was lost")
    if isinstance(error, OSError):
        return SessionError(Status.REMOTE_ERROR, f"{what}: {error.strerror or error}")
    return SessionError(Status.REMOTE_ERROR, f"{what}: {type(error).__name__}")


async def _pipelined(requests: Iterator[Awaitable[None]], deadline: float, what: str) -> None:
    """Runs the requests with up to _IN_FLIGHT of them in flight, started in order; the first
    failure (or the deadline) ends them all."""
    pending: set[asyncio.Future[None]] = set()
    try:
        while True:
            while len(pending) < _IN_FLIGHT and (request := next(requests, None)) is not None:
                pending.add(asyncio.ensure_future(request))
            if not pending:
                return
            done, pending = await asyncio.wait(pending, timeout=max(deadline - time.monotonic(), 0),
                                               return_when=asyncio.FIRST_COMPLETED)
            if not done:
                raise SessionError(Status.TIMEOUT, "the transfer did not end in time")
            failures = [task.exception() for task in done if not task.cancelled() and task.exception() is not None]
            if failures:
                raise _failure(failures[0], what)
            if any(task.cancelled() for task in done):  # stopped from outside: the module ends
                raise asyncio.CancelledError
    finally:
        for task in pending:
            task.cancel()
        await _all_ended(pending)


async def _all_ended(tasks: set[asyncio.Future[Any]]) -> None:
    """Waits until every task has ended, even when cancelled meanwhile (the cancel then follows):
    a request still running after its transfer ended could write to a file already closed."""
    cancelled = False
    while tasks:
        try:
            done, tasks = await asyncio.wait(tasks)
        except asyncio.CancelledError:
            cancelled = True
            continue
        for task in done:  # a failure after the first is of no interest
            if not task.cancelled():
                task.exception()
    if cancelled:
        raise asyncio.CancelledError


def _bound_packets(client: Any, limit: int) -> None:
    """Refuses a packet from the server that says it is longer than `limit`, before it arrives:
    the library would otherwise hold whatever length a packet claims, up to 4 GiB. Every packet
    is read through the reader's readexactly, the length first."""
    asyncssh = load_library()
    reader = getattr(getattr(client, "_handler", None), "_reader", None)
    if reader is None:
        return
    readexactly = reader.readexactly

    async def bounded(count: int) -> bytes:
        if count > limit:
            raise asyncssh.SFTPBadMessage(f"the server sent a packet of {count} bytes")
        return await readexactly(count)

    reader.readexactly = bounded


class SftpSession:
    kind = "sftp"
    has_shell, file_commands, listings, mml_commands = False, True, True, False
    loop = BULK_LOOP

    def __init__(self, profile: Profile, on_text: Callable[[bytes], None] | None = None) -> None:
        # `on_text` is for shells: nothing arrives here outside a command.
        self.profile = profile
        self._ssh = SshSession(profile)
        self._sftp: Any = None
        self.progress = Progress()
        self._transfer: asyncio.Task[Any] | None = None  # the running get or put
        self._cleanups: set[asyncio.Task[Any]] = set()  # cleaning up after a transfer

    async def open(self, request: Request, deadline: float) -> None:
        settings = current_settings()
        connection = await self._ssh.connect_through(request.route + [request.target], settings,
                                                     request.login_order, deadline, window=_WINDOW,
                                                     max_pktsize=_PACKET)
        try:
            self._sftp = await asyncio.wait_for(connection.start_sftp_client(),
                                                max(deadline - time.monotonic(), 0.001))
        except (Exception, asyncio.TimeoutError) as error:
            raise _failure(error, "the sftp subsystem") from None
        # Nothing asked for is larger than a read's block or a listing (the rest of a listing
        # comes in further packets).
        _bound_packets(self._sftp, max(settings.max_listing, _BLOCK) + _PACKET_FIELDS)
        self.server = connection.get_extra_info("server_version") or ""

    async def _do(self, what: str, work: Any) -> Any:
        if self._sftp is None:
            raise SessionError(Status.NOT_CONNECTED, "not connected")
        try:
            return await work
        except (Exception, asyncio.TimeoutError) as error:
            raise _failure(error, what) from None

    # The commands; paths are bytes, as the host gave them.

    async def cd(self, path: bytes) -> bytes:
        await self._do("cd", self._sftp.chdir(path))
        return await self.pwd()

    async def pwd(self) -> bytes:
        return os.fsencode(await self._do("pwd", self._sftp.getcwd()))

    async def _folder(self, what: str, path: bytes) -> list[Any]:
        """A folder's entries, sorted by name, without "." and ".."; a listing larger (as
        received) than the max_listing setting fails with Status.TOO_LARGE."""
        cap = current_settings().max_listing

        async def collect() -> list[Any]:
            entries, received = [], 0
            async with contextlib.aclosing(self._sftp.scandir(path or b".")) as names:
                async for entry in names:
                    received += len(entry.encode(self._sftp.version))
                    if received > cap:
                        raise SessionError(Status.TOO_LARGE, f"{what}: the listing is larger than {cap} bytes")
                    if entry.filename not in (b".", b".."):
                        entries.append(entry)
            return entries

        return sorted(await self._do(what, collect()), key=lambda e: e.filename)

    async def names(self, path: bytes) -> list[bytes]:
        return [e.filename for e in await self._folder("ls", path)]

    async def long_listing(self, path: bytes) -> list[bytes]:
        return [e.longname for e in await self._folder("dir", path)]

    async def entries(self, path: bytes) -> list[tuple[bytes, Any, bytes]]:
        """(name, attributes, link target) of each entry of a folder, or of the one file."""
        attrs = await self._do("list", self._sftp.lstat(path or b"."))
        if attrs.type != 2:  # not a folder: the file itself
            return [(posixpath.basename(path), attrs, await self._link(path, attrs))]
        result = []
        for e in await self._folder("list", path):
            result.append((e.filename, e.attrs, await self._link(posixpath.join(path or b".", e.filename), e.attrs)))
        return result

    async def records(self, path: bytes) -> list[list[Any]]:
        return [record(name, a.permissions, a.size, a.mtime, a.uid, a.gid, link)
                for name, a, link in await self.entries(path)]

    async def binary(self) -> bytes:
        return b"binary"  # sftp moves bytes as they are, always

    async def system(self) -> bytes:
        return self.server.encode() if isinstance(self.server, str) else bytes(self.server)

    async def _link(self, path: bytes, attrs: Any) -> bytes:
        if attrs.permissions is None or not stat.S_ISLNK(attrs.permissions):
            return b""
        try:
            return await self._sftp.readlink(path)
        except Exception:
            return b""

    async def mkdir(self, path: bytes) -> None:
        await self._do("mkdir", self._sftp.mkdir(path))

    async def delete(self, path: bytes) -> None:
        await self._do("delete", self._sftp.remove(path))

    async def rmdir(self, path: bytes) -> None:
        await self._do("rmdir", self._sftp.rmdir(path))

    async def rename(self, old: bytes, new: bytes) -> None:
        await self._do("rename", self._sftp.rename(old, new))

    async def exists(self, path: bytes) -> bool:
        return bool(await self._do("exists", self._sftp.exists(path)))

    async def _run_transfer(self, work: Awaitable[None]) -> None:
        """Runs a get or put as the session's transfer, which closing the session stops first."""
        self._transfer = asyncio.current_task()
        try:
            await work
        finally:
            self._transfer = None

    def _clean_up(self, work: Awaitable[Any]) -> asyncio.Task[Any]:
        """Cleaning up in a task of its own: it goes on when the transfer is cancelled, and
        closing the session waits for it. Its failures are dropped."""
        task = asyncio.ensure_future(work)
        self._cleanups.add(task)
        task.add_done_callback(self._cleanups.discard)
        task.add_done_callback(lambda t: t.cancelled() or t.exception())
        return task

    async def _cleaned_up(self, work: Awaitable[Any]) -> None:
        """Waits (boundedly) for `work` run as cleaning up; a cancel of the waiter leaves it going."""
        try:
            await asyncio.wait_for(asyncio.shield(self._clean_up(work)), _CLEANUP_WAIT)
        except (Exception, asyncio.TimeoutError):
            pass

    async def get(self, remote: bytes, local: bytes, deadline: float) -> None:
        """The remote file into `local`, under a temporary name until it is all there."""
        await self._run_transfer(self._get(remote, local, deadline))

    async def _get(self, remote: bytes, local: bytes, deadline: float) -> None:
        cap = current_settings().max_download
        async with Transfer(self.progress, local_target(local)) as out:
            source = await self._do("get", self._sftp.open(remote, "rb", block_size=0))
            try:
                attrs = await self._do("get", source.stat())
                out.limit_mode(attrs.permissions)  # a private remote file stays private here
                size = attrs.size or 0
                if cap and size > cap:
                    raise SessionError(Status.TOO_LARGE, f"get: the file is larger than {cap} bytes")
                self.progress.start(size)
                await self._copy_in(source, out, cap, deadline)
            finally:
                await self._cleaned_up(source.close())

    async def _copy_in(self, source: Any, out: Any, cap: int, deadline: float) -> None:
        """Reads to the end of the file, whatever size it was said to have (files whose size is
        not known before they are read say 0), in blocks, many in flight."""
        ends: list[int] = []  # where reads met the end of the file
        written = 0  # the end of what was written

        async def read(offset: int) -> None:
            nonlocal written
            # A short read (the server's own limit) is completed by further reads.
            end = offset + _BLOCK
            while offset < end:
                data = await source.read(end - offset, offset)
                if len(data) > end - offset:
                    raise SessionError(Status.REMOTE_ERROR, "get: the server answered more than was asked")
                if not data:
                    ends.append(offset)
                    return
                if cap and offset + len(data) > cap:
                    raise SessionError(Status.TOO_LARGE, f"get: the file is larger than {cap} bytes")
                out.write_at(data, offset)
                self.progress.add(len(data))
                offset += len(data)
                written = max(written, offset)

        def reads() -> Iterator[Awaitable[None]]:
            offset = 0
            while not ends:
                yield read(offset)
                offset += _BLOCK

        await _pipelined(reads(), deadline, "get")
        if written > min(ends):  # data beyond where the file ended: it grew while read
            raise SessionError(Status.REMOTE_ERROR, "get: the remote file changed while it was read")

    async def put(self, local: bytes, remote: bytes, deadline: float) -> None:
        """`local` to the remote file, under a temporary name there until it is all there."""
        await self._run_transfer(self._put(local, remote, deadline))

    async def _put(self, local: bytes, remote: bytes, deadline: float) -> None:
        try:
            source = open(local, "rb")
        except OSError as error:
            raise SessionError(Status.BAD_ARGUMENT, f"put: {error.strerror}") from None
        folder, name = posixpath.split(remote)
        temporary = posixpath.join(folder, b"." + name + b".part")
        with source:
            size = os.fstat(source.fileno()).st_size
            self.progress.start(size)
            target = await self._do("put", self._sftp.open(temporary, "wb", block_size=0))
            try:
                await self._copy_out(source, target, size, deadline)
                await self._do("put", target.close())  # the server may fail to store the last of it
                try:
                    await self._do("put", self._sftp.posix_rename(temporary, remote))
                except SessionError:
                    await self._do("put", self._sftp.rename(temporary, remote))
            except asyncio.CancelledError:
                # Stopped: the temporary goes, while the connection lasts, without holding us up.
                self._clean_up(self._discard(target, temporary))
                raise
            except BaseException:
                await self._cleaned_up(self._discard(target, temporary))
                raise

    async def _discard(self, target: Any, temporary: bytes) -> None:
        try:
            await target.close()  # once closed, a no-op
        finally:
            await self._sftp.remove(temporary)

    async def _copy_out(self, source: Any, target: Any, size: int, deadline: float) -> None:
        async def write(data: bytes, at: int) -> None:
            await target.write(data, at)
            self.progress.add(len(data))

        def writes() -> Iterator[Awaitable[None]]:
            offset = 0
            while True:
                try:
                    data = source.read(_BLOCK)
                except OSError as error:
                    raise SessionError(Status.BAD_ARGUMENT, f"put: {error.strerror}") from None
                if not data:
                    return
                yield write(data, offset)
                offset += len(data)

        await _pipelined(writes(), deadline, "put")

    async def close(self) -> None:
        # A running transfer stops first and cleans up while the connection is still there.
        transfer = self._transfer
        if transfer is not None and transfer is not asyncio.current_task():
            transfer.cancel()
            await asyncio.wait({transfer}, timeout=_CLEANUP_WAIT)
        if self._cleanups:
            await asyncio.wait(set(self._cleanups), timeout=_CLEANUP_WAIT)
        if self._sftp is not None:
            self._sftp.exit()
            self._sftp = None
        await self._ssh.close()
