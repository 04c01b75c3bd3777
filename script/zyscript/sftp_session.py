"""An sftp session on the ssh base: the same route, authentication and host keys as a shell
session, then the file commands. Transfers keep many large requests in flight, so that their
speed is not bound by the round trip, and land under a temporary name renamed when complete."""
from __future__ import annotations

import asyncio
import os
import posixpath
import stat
import time
from collections.abc import Awaitable, Iterator
from typing import Any

from .profiles import Profile
from .settings import Settings
from .ssh_session import Endpoint, SshSession, load_library
from .status import SessionError, Status
from .files import record
from .transfer import Progress, Transfer, local_target

# What OpenSSH's sftp server answers in one read at most; a larger request is cut short.
_BLOCK = 255 * 1024
_IN_FLIGHT = 32
_WINDOW = 8 * 1024 * 1024
_PACKET = 128 * 1024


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
            for task in done:
                if task.exception() is not None:
                    raise _failure(task.exception(), what)
    finally:
        for task in pending:
            task.cancel()
        await asyncio.gather(*pending, return_exceptions=True)


class SftpSession:
    kind = "sftp"

    def __init__(self, profile: Profile) -> None:
        self.profile = profile
        self._ssh = SshSession(profile)
        self._sftp: Any = None
        self.progress = Progress()

    async def open(self, route: list[Endpoint], target: Endpoint, settings: Settings, login_order: int,
                   deadline: float) -> None:
        connection = await self._ssh.connect_through(route + [target], settings, login_order, deadline,
                                                     window=_WINDOW, max_pktsize=_PACKET)
        try:
            self._sftp = await asyncio.wait_for(connection.start_sftp_client(),
                                                max(deadline - time.monotonic(), 0.001))
        except (Exception, asyncio.TimeoutError) as error:
            raise _failure(error, "the sftp subsystem") from None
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
        """A folder's entries, sorted by name, without "." and ".."."""
        entries = await self._do(what, self._sftp.readdir(path or b"."))
        return sorted((e for e in entries if e.filename not in (b".", b"..")), key=lambda e: e.filename)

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

    async def get(self, remote: bytes, local: bytes, deadline: float) -> None:
        """The remote file into `local`, under a temporary name until it is all there."""
        async with Transfer(self.progress, local_target(local)) as out:
            source = await self._do("get", self._sftp.open(remote, "rb", block_size=0))
            try:
                size = (await self._do("get", source.stat())).size or 0
                self.progress.start(size)
                await self._copy_in(source, out, size, deadline)
            finally:
                await asyncio.shield(source.close())

    async def _copy_in(self, source: Any, out: Any, size: int, deadline: float) -> None:
        async def read(offset: int) -> None:
            # A short read (the server's own limit) is completed by further reads.
            end = min(offset + _BLOCK, size)
            while offset < end:
                data = await source.read(end - offset, offset)
                if not data:
                    raise SessionError(Status.REMOTE_ERROR, "the remote file ended early")
                out.write_at(data, offset)
                self.progress.add(len(data))
                offset += len(data)

        await _pipelined((read(offset) for offset in range(0, size, _BLOCK)), deadline, "get")

    async def put(self, local: bytes, remote: bytes, deadline: float) -> None:
        """`local` to the remote file, under a temporary name there until it is all there."""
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
            done_ok = False
            try:
                await self._copy_out(source, target, size, deadline)
                done_ok = True
            finally:
                await asyncio.shield(target.close())
                if not done_ok:
                    try:
                        await self._sftp.remove(temporary)
                    except Exception:
                        pass
        try:
            await self._do("put", self._sftp.posix_rename(temporary, remote))
        except SessionError:
            await self._do("put", self._sftp.rename(temporary, remote))

    async def _copy_out(self, source: Any, target: Any, size: int, deadline: float) -> None:
        async def write(data: bytes, at: int) -> None:
            await target.write(data, at)
            self.progress.add(len(data))

        def writes() -> Iterator[Awaitable[None]]:
            offset = 0
            while data := source.read(_BLOCK):
                yield write(data, offset)
                offset += len(data)

        await _pipelined(writes(), deadline, "put")

    async def close(self) -> None:
        if self._sftp is not None:
            self._sftp.exit()
            self._sftp = None
        await self._ssh.close()
