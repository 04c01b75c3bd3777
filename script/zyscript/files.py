"""The file commands of ftp and sftp sessions, one table: what each does with its arguments and
how its answer reaches the host. Listing records are built here too."""
from __future__ import annotations

import os
import stat
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from .status import SessionError, Status

# Sizes are C ints in a record: from 2 GiB on the int says -1 and the exact size is the text.
_INT_MAX = 2**31 - 1


@dataclass(frozen=True)
class FileCommand:
    run: Callable[..., Any]  # (peer, deadline, *arguments) -> a coroutine of the answer
    yes_no: bool = False  # the answer is true or false (false on failure), not text
    transfer: bool = False  # bounded by the transfer time-out, not the command's


def _text(lines: list[bytes]) -> bytes:
    return b"\n".join(lines)


async def _done(work: Any) -> bool:
    await work
    return True


def _unsupported(what: str) -> Callable[..., Any]:
    async def refuse(peer: Any, deadline: float, *args: Any) -> Any:
        raise SessionError(Status.UNSUPPORTED, f"{what} is not offered by {peer.kind} sessions")
    return refuse


def _sftp_or(name: str, what: str) -> Callable[..., Any]:
    """The peer's own method `name`, or unsupported where it has none."""
    async def call(peer: Any, deadline: float, *args: Any) -> Any:
        method = getattr(peer, name, None)
        if method is None:
            return await _unsupported(what)(peer, deadline)
        return await method(*args)
    return call


async def _help(peer: Any, deadline: float, topic: bytes) -> bytes:
    return _text([name.encode() for name in sorted(COMMANDS)])


async def _output_dir(peer: Any, deadline: float) -> bytes:
    return os.fsencode(os.getcwd())


COMMANDS: dict[str, FileCommand] = {
    "Cd": FileCommand(lambda p, d, path: p.cd(path)),
    "Pwd": FileCommand(lambda p, d: p.pwd()),
    "Ls": FileCommand(lambda p, d, path: _joined(p.names(path))),
    "Dir": FileCommand(lambda p, d, path: _joined(p.long_listing(path))),
    "Mkdir": FileCommand(lambda p, d, path: _echo(p.mkdir(path), path)),
    "Delete": FileCommand(lambda p, d, path: _done(p.delete(path)), yes_no=True),
    "Rmdir": FileCommand(lambda p, d, path: _done(p.rmdir(path)), yes_no=True),
    "IsPathExist": FileCommand(lambda p, d, path: p.exists(path), yes_no=True),
    "Rename": FileCommand(lambda p, d, old, new: _done(p.rename(old, new)), yes_no=True),
    "Get": FileCommand(lambda p, d, remote, local: _done(p.get(remote, local, d)), yes_no=True, transfer=True),
    "Put": FileCommand(lambda p, d, local, remote: _done(p.put(local, remote, d)), yes_no=True, transfer=True),
    "Ascii": FileCommand(_sftp_or("ascii", "ASCII mode")),
    "Binary": FileCommand(_sftp_or("binary", "binary mode")),
    "System": FileCommand(_sftp_or("system", "the remote system's name")),
    "Help": FileCommand(_help),
    "RemoteHelp": FileCommand(_sftp_or("remote_help", "the server's help")),
    "GetDefaultOutputDir": FileCommand(_output_dir),
    "SendCmd4ftpSftp": FileCommand(_sftp_or("raw", "a raw protocol command")),
}


async def _joined(work: Any) -> bytes:
    return _text(await work)


async def _echo(work: Any, value: bytes) -> bytes:
    await work
    return value


def record(name: bytes, mode: int | None, size: int | None, mtime: float | None, uid: int | None,
           gid: int | None, link: bytes) -> list[Any]:
    """One `List` record: name, mode text, size (-1 from 2 GiB on), modification time (UTC
    seconds, -1 when unknown or beyond 2038), exact size as text, link target, permission bits,
    owner and group ids, size in GiB."""
    size = size if size is not None else -1
    when = int(mtime) if mtime is not None and 0 <= mtime <= _INT_MAX else -1
    return [name, stat.filemode(mode) if mode is not None else "?---------",
            size if 0 <= size <= _INT_MAX else -1, when, str(size) if size >= 0 else "", link,
            (mode & 0o7777) if mode is not None else -1, uid if uid is not None else -1,
            gid if gid is not None else -1, size / 2**30 if size >= 0 else -1.0]


def bound(profile: Any, command: FileCommand) -> float:
    return time.monotonic() + (profile.transfer_timeout if command.transfer else profile.command_timeout)
