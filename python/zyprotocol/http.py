"""HTTP downloads: a download object of the library behind a context manager."""
from __future__ import annotations

import ctypes
from typing import Any

from ._owned import OwnedHandle
from ._texts import Codec, Text
from .errors import LIBERR_BAD_HANDLE, LIBERR_NONE, LIBERR_NOT_INITIALIZED, ZYProtocolError

_UNSIGNED_32 = 0xFFFFFFFF


def shown_url(url: str) -> str:
    """The address as it may be shown: a password in it (scheme://user:password@host) as ***."""
    start = url.find('://')
    start = start + 3 if start >= 0 else 0
    end = len(url)
    for mark in '/?#':
        found = url.find(mark, start)
        if found >= 0:
            end = min(end, found)
    at = url.rfind('@', start, end)
    colon = url.find(':', start, at)
    if at < 0 or colon < 0:
        return url
    return url[:colon + 1] + '***' + url[at:]


class HttpDownload(OwnedHandle):
    """A download object (GetHttpObject), destroyed by close() or at the end of a `with` block.
    It outlives Library.close(), as the library's objects do. A closed one raises ClosedError.
    `url` is the address as shown, a password in it masked."""

    def __init__(self, native: ctypes.CDLL, codec: Codec, handle: Any, url: str) -> None:
        super().__init__(handle)
        self._native = native
        self._codec = codec
        self.url = url
        self._what = f'download of {url}'

    def __repr__(self) -> str:
        return f'<zyprotocol.HttpDownload {self.url}{" closed" if self.closed else ""}>'

    def _destroy(self, handle: Any) -> None:
        native = self._native
        native.DestoryHttpObj(handle)
        code = native.GetLibLastError()
        # After UninitializeLib the object is released without the script: gone all the same.
        if code not in (LIBERR_NONE, LIBERR_NOT_INITIALIZED, LIBERR_BAD_HANDLE):
            raise ZYProtocolError('DestoryHttpObj', code, detail=f'{self.url} is destroyed all the same')

    def _size(self, name: str) -> int | None:
        native = self._native
        value = getattr(native, name)(self._live())
        code = native.GetLibLastError()
        if code != LIBERR_NONE:
            raise ZYProtocolError(name, code, detail=self.url)
        # Sizes arrive as unsigned 32-bit values in an int; all ones is "none" with code 0.
        return None if value == -1 else value & _UNSIGNED_32

    @property
    def file_size(self) -> int | None:
        """The size the server announces (GetFileSize); None when unknown."""
        return self._size('GetFileSize')

    @property
    def downloaded(self) -> int:
        """The bytes downloaded so far (GetDownloadSize); a failed download raises."""
        size = self._size('GetDownloadSize')
        if size is None:
            raise ZYProtocolError('GetDownloadSize', LIBERR_NONE, detail=f'the download of {self.url} failed')
        return size

    def download(self, path: Text, sha256: str = '') -> None:
        """Starts the download to `path` (Download) and returns at once; `sha256`, when given, is
        checked before the file gets its name."""
        self._run('Download', self._codec.encode(path), self._codec.encode(sha256))

    def stop(self) -> None:
        """Stops the download (StopDownload), leaving its part file."""
        self._run('StopDownload')

    def _run(self, name: str, *texts: bytes | None) -> None:
        native = self._native
        status = getattr(native, name)(self._live(), *texts)
        code = native.GetLibLastError()
        if status != 0 or code != LIBERR_NONE:
            raise ZYProtocolError(name, code, status, detail=self.url)
