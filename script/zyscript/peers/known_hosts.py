"""The known-hosts file: whether a host's key is trusted, and adding the key of a new host.

Adding rewrites the whole file under a temporary name beside it and renames that over it, so that
a reader (this process or another) sees the old file or the new one, never a half-written one.
Every writer of the module, in any process, first takes an exclusive lock on "<file>.lock", so
that two hosts added at once both stay. A symlinked file is written where the link points: the
link stays a link, and the lock is the target's, shared with writers that name the target itself.
"""
from __future__ import annotations

import enum
import errno
import fcntl
import os
import secrets
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

# How long a writer waits for another one (which holds the lock for one small rewrite).
LOCK_WAIT = 2.0
# A known-hosts file larger than this is not rewritten.
MAX_SIZE = 64 << 20
# A new file's mode; an existing file keeps its own.
NEW_FILE_MODE = 0o600

_in_process = threading.Lock()


class Verdict(enum.Enum):
    TRUSTED = "trusted"  # the file trusts this key for the host
    UNKNOWN = "unknown"  # the file has no key for the host
    REFUSED = "refused"  # the host has other keys there (its key changed), or this one is revoked


def entry_name(host: str, port: int) -> str:
    return host if port == 22 else f"[{host}]:{port}"


def verdict_of(hosts: Any, host: str, addr: str, port: int, key: Any) -> Verdict:
    """`hosts`: the file as the ssh library parsed it."""
    trusted, _, revoked, *_ = hosts.match(host, addr, port)
    if key in revoked:
        return Verdict.REFUSED
    if key in trusted:
        return Verdict.TRUSTED
    return Verdict.REFUSED if trusted else Verdict.UNKNOWN


def check(library: Any, path: str, host: str, addr: str, port: int, key: Any) -> Verdict:
    """The file's verdict on `key`; an unreadable or malformed file trusts nothing."""
    if not os.path.exists(path):  # nor where a symlink points: adding creates it
        return Verdict.UNKNOWN
    try:
        return verdict_of(library.read_known_hosts(path), host, addr, port, key)
    except (OSError, ValueError, UnicodeDecodeError):
        return Verdict.REFUSED


@contextmanager
def _locked(path: str, wait: float) -> Iterator[None]:
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, NEW_FILE_MODE)
    try:
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise OSError(errno.EWOULDBLOCK, "the known-hosts file stays locked") from None
                time.sleep(0.01)
        yield
    finally:
        os.close(fd)  # releases the lock


def _read(path: str) -> tuple[bytes, os.stat_result | None]:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return b"", None
    try:
        status = os.fstat(fd)
        if status.st_size > MAX_SIZE:
            raise OSError(errno.EFBIG, "the known-hosts file is too large")
        chunks, total = [], 0
        while chunk := os.read(fd, 1 << 20):
            total += len(chunk)
            if total > MAX_SIZE:
                raise OSError(errno.EFBIG, "the known-hosts file is too large")
            chunks.append(chunk)
        return b"".join(chunks), status
    finally:
        os.close(fd)


def _replace(path: str, contents: bytes, status: os.stat_result | None) -> None:
    folder = os.path.dirname(path) or "."
    temporary = os.path.join(folder, f".{os.path.basename(path)}.{secrets.token_hex(8)}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, NEW_FILE_MODE)
    try:
        try:
            if status is not None:
                os.fchmod(fd, status.st_mode & 0o7777)
                if (status.st_uid, status.st_gid) != (os.geteuid(), os.getegid()):
                    try:
                        os.fchown(fd, status.st_uid, status.st_gid)
                    except PermissionError:
                        pass
            view = memoryview(contents)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    try:  # the rename itself on the disk
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(folder_fd)
    except OSError:
        pass
    finally:
        os.close(folder_fd)


def add(path: str, line: str, still_unknown: Callable[[bytes], Verdict], wait: float = LOCK_WAIT) -> Verdict:
    """Appends `line` (one entry, without its line end) to the file, when `still_unknown`, asked
    again on the file as it is under the lock, answers Verdict.UNKNOWN; answers that verdict
    (another process may have added the host meanwhile). Raises OSError when it cannot write."""
    real = os.path.realpath(path)
    folder = os.path.dirname(real)
    if folder:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    with _in_process, _locked(real + ".lock", wait):
        contents, status = _read(real)
        verdict = still_unknown(contents)
        if verdict is not Verdict.UNKNOWN:
            return verdict
        if contents and not contents.endswith(b"\n"):
            contents += b"\n"  # a last line without its end would glue two entries into one
        _replace(real, contents + line.encode("ascii") + b"\n", status)
    return Verdict.UNKNOWN
