"""The HTTP objects behind the script contract: their arguments in, their sizes out as the
library's 32-bit answers. Every live object is known here, so that shut-down stops them all."""
from __future__ import annotations

import threading
import time
import weakref

from . import settings
from .http_download import HttpDownload, Request, parse_headers
from .status import SessionError, Status

# The library hands a size on as an unsigned 32-bit value. From 4 GiB - 2 on it is that value
# (the host reads -2); unknown is the largest (the host reads -1, as for a failure).
AT_LEAST_4_GIB = 2**32 - 2
UNKNOWN = 2**32 - 1
RESUME = 1  # the flag (second integer of GetHttpObject) that continues a part left before

_live: weakref.WeakSet[HttpDownload] = weakref.WeakSet()
_lock = threading.Lock()


def _text(value: bytes) -> str:
    return bytes(value).decode("utf-8", "surrogateescape")


def create(url: bytes, headers: bytes, proxy: bytes, timeout: int, flags: int) -> HttpDownload:
    """GetHttpObject: the address; extra request headers ("Name: value" lines); a proxy
    (http://host:port, or empty); seconds each read may wait (0: the settings'); flags."""
    if timeout < 0:
        raise SessionError(Status.BAD_ARGUMENT, "a negative time-out")
    current = settings.current()
    request = Request(_text(url), parse_headers(_text(headers)), _text(proxy) or None,
                      float(timeout) if timeout > 0 else current.command_timeout, bool(flags & RESUME),
                      current.ca_file, current.max_download, current.allow_https_to_http)
    download = HttpDownload(request)
    with _lock:
        _live.add(download)
    return download


def as_answer(size: int | None) -> int:
    if size is None:
        return UNKNOWN
    return min(size, AT_LEAST_4_GIB)


def file_size(download: HttpDownload) -> int:
    return as_answer(download.file_size())


def downloaded(download: HttpDownload) -> int:
    """Bytes so far; a download that failed answers its status instead."""
    _, done, failure = download.progress()
    if failure is not None and failure.status != Status.NOT_CONNECTED:  # a stop is no failure
        raise failure
    return as_answer(done)


def start(download: HttpDownload, path: bytes, sha256: bytes) -> None:
    download.start(bytes(path), _text(sha256) or None)


def destroy(download: HttpDownload) -> None:
    """Stops the object's download; one whose thread has not ended yet stays known to stop_all."""
    if download.stop():
        with _lock:
            _live.discard(download)


def stop_all(timeout: float) -> bool:
    """Stops every download, all at once, and waits for their threads: true when all ended."""
    with _lock:
        running = list(_live)
    for download in running:
        download.interrupt()
    deadline = time.monotonic() + timeout
    return all([download.wait(deadline - time.monotonic()) for download in running])
