"""What every transfer shares: progress counts readable while it runs, and a local file written
under a temporary name in the target's folder, renamed to the target only when complete, so that
a failed or stopped transfer never leaves a truncated file under the final name."""
from __future__ import annotations

import os
import threading
from types import TracebackType

from .status import SessionError, Status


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


class Transfer:
    """`async with Transfer(progress, path) as out:` writes `out.write_at(data, offset)` into a
    temporary file beside `path`; it becomes `path` when the block ends without an error and is
    removed otherwise."""

    def __init__(self, progress: Progress, path: bytes) -> None:
        self.progress = progress
        self.path = path
        folder, name = os.path.split(path)
        self.temporary = os.path.join(folder, b"." + name + b".%d.part" % os.getpid())
        self._fd = -1

    async def __aenter__(self) -> Transfer:
        try:
            self._fd = os.open(self.temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise SessionError(Status.BAD_ARGUMENT, f"the local file: {error.strerror}") from None
        return self

    def write_at(self, data: bytes, offset: int) -> None:
        view = memoryview(data)
        while view:
            try:
                written = os.pwrite(self._fd, view, offset)
            except OSError as error:  # a full or failing disk
                raise SessionError(Status.REMOTE_ERROR, f"the local file: {error.strerror}") from None
            view, offset = view[written:], offset + written

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        trace: TracebackType | None) -> None:
        failure = None
        try:
            if kind is None:
                os.fsync(self._fd)  # on the disk before it has its name
        except OSError as problem:
            failure = problem.strerror
        finally:
            os.close(self._fd)
        if kind is None and failure is None:
            try:
                os.replace(self.temporary, self.path)
                return
            except OSError as problem:
                failure = problem.strerror
        try:
            os.unlink(self.temporary)
        except OSError:
            pass
        if failure is not None:
            raise SessionError(Status.REMOTE_ERROR, f"the local file: {failure}")
