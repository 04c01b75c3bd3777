"""What every transfer shares: progress counts readable while it runs, and a local file written
under a temporary name of its own in the target's folder, renamed to the target only when
complete, so that a failed or stopped transfer never leaves a truncated file under the final name.

The temporary is created exclusively (never through a name someone planted there) and readable by
its owner only; when complete it gets the mode the file it replaces had, or else the one the
umask gives a new file, and never more than the remote file's own."""
from __future__ import annotations

import os
import stat
import tempfile
import threading
from types import TracebackType

from .status import SessionError, Status

# Room for the temporary's prefix and suffix within a name of at most 255 bytes.
_NAME_KEPT = 200


class Progress:
    """Bytes expected and bytes moved by the running (or last) transfer; read from any thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.total: int | None = None
        self.done = 0

    def start(self, total: int | None) -> None:
        with self._lock:
            self.total, self.done = total, 0

    def add(self, count: int) -> None:
        with self._lock:
            self.done += count

    def read(self) -> tuple[int | None, int]:
        with self._lock:
            return self.total, self.done


def local_target(path: bytes) -> bytes:
    """The local path a transfer writes to; a folder receives nothing under its own name."""
    if not path:
        raise SessionError(Status.BAD_ARGUMENT, "no local path")
    if os.path.isdir(path):
        raise SessionError(Status.BAD_ARGUMENT, "the local path is a folder")
    return path


def create_temporary(path: bytes) -> tuple[int, bytes]:
    """A new file beside `path` under a name no one else can have chosen (created exclusively,
    never through a link), mode 0600: its descriptor and its name."""
    folder, name = os.path.split(path)
    try:
        return tempfile.mkstemp(prefix=b"." + name[:_NAME_KEPT] + b".", suffix=b".part", dir=folder or b".")
    except OSError as error:
        raise SessionError(Status.BAD_ARGUMENT, f"the local file: {error.strerror}") from None


def umask() -> int:
    """The process's umask, read without changing it (changing it would race other threads)."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o022


def final_mode(path: bytes, limit: int | None = None) -> int:
    """The permission bits a completed file gets at `path`: those of the regular file there now
    (without set-id bits), else what the umask leaves of 0666; within `limit` when given."""
    try:
        existing = os.lstat(path)
    except OSError:
        existing = None
    if existing is not None and stat.S_ISREG(existing.st_mode):
        mode = stat.S_IMODE(existing.st_mode) & 0o777
    else:
        mode = 0o666 & ~umask()
    return mode & limit if limit is not None else mode


def same_file(fd: int, name: bytes) -> bool:
    """Whether `name` (not followed if a link) is the file open as `fd`."""
    try:
        mine, there = os.fstat(fd), os.lstat(name)
    except OSError:
        return False
    return (mine.st_dev, mine.st_ino) == (there.st_dev, there.st_ino)


class Transfer:
    """`async with Transfer(progress, path) as out:` writes `out.write_at(data, offset)` into a
    temporary file of its own beside `path`; it becomes `path` when the block ends without an
    error and is removed otherwise. Once the block ended, write_at refuses (a worker thread a
    time-out left running never writes into a descriptor the process has reused meanwhile).
    `out.limit_mode(mode)` (or `mode=`) bounds the file's mode by the remote file's."""

    def __init__(self, progress: Progress, path: bytes, mode: int | None = None) -> None:
        self.progress = progress
        self.path = path
        self.temporary = b""
        self._limit: int | None = None
        self._fd = -1
        # Held for each write: the descriptor is closed only between writes.
        self._lock = threading.Lock()
        self.limit_mode(mode)

    def limit_mode(self, mode: int | None) -> None:
        """The file gets no permission the remote file (of these permission bits) lacks."""
        if mode is not None:
            self._limit = mode & 0o777

    async def __aenter__(self) -> Transfer:
        self._fd, self.temporary = create_temporary(self.path)
        return self

    def write_at(self, data: bytes, offset: int) -> None:
        view = memoryview(data)
        with self._lock:
            if self._fd < 0:
                raise SessionError(Status.NOT_CONNECTED, "the transfer has ended")
            while view:
                try:
                    written = os.pwrite(self._fd, view, offset)
                except OSError as error:  # a full or failing disk
                    raise SessionError(Status.REMOTE_ERROR, f"the local file: {error.strerror}") from None
                view, offset = view[written:], offset + written

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        trace: TracebackType | None) -> None:
        with self._lock:
            fd, self._fd = self._fd, -1
        failure = None
        try:
            if kind is None:
                os.fchmod(fd, final_mode(self.path, self._limit))
                os.fsync(fd)  # on the disk before it has its name
        except OSError as problem:
            failure = problem.strerror
        finally:
            os.close(fd)
        if kind is None and failure is None:
            try:
                os.replace(self.temporary, self.path)  # a link at the path is replaced, not followed
                return
            except OSError as problem:
                failure = problem.strerror
        try:
            os.unlink(self.temporary)
        except OSError:
            pass
        if failure is not None:
            raise SessionError(Status.REMOTE_ERROR, f"the local file: {failure}")
