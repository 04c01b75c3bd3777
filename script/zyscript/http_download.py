"""HTTP downloads: one worker thread per running download reading 1 MiB blocks with the standard
library's client into "<file>.part", renamed to the file when complete (and, when asked, when its
SHA-256 matches). Progress is readable while it runs; a stop takes effect within one read and
leaves the part for a resume by range. Redirects are followed within a bound; TLS certificates
are verified."""
from __future__ import annotations

import hashlib
import http.client
import os
import ssl
import threading
import urllib.parse
from dataclasses import dataclass

from .status import SessionError, Status

_BLOCK = 1 << 20
_REDIRECTS = 5
_REDIRECT_CODES = {301, 302, 303, 307, 308}


@dataclass(frozen=True)
class Request:
    url: str
    headers: dict[str, str]
    proxy: str | None
    timeout: float
    resume: bool
    ca_file: str | None


def parse_headers(text: str) -> dict[str, str]:
    """"Name: value" lines; a line without a name, or with a line break inside, is refused."""
    headers = {}
    for line in text.replace("\r\n", "\n").split("\n"):
        if not line.strip():
            continue
        name, colon, value = line.partition(":")
        if not colon or not name.strip() or any(c in name for c in " \t\r"):
            raise SessionError(Status.BAD_ARGUMENT, "a header line is not 'Name: value'")
        headers[name.strip()] = value.strip()
    return headers


def _split(url: str) -> urllib.parse.SplitResult:
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise SessionError(Status.BAD_ARGUMENT, "only http and https addresses are fetched")
    return parts


class HttpDownload:
    def __init__(self, request: Request) -> None:
        _split(request.url)
        if request.proxy:
            proxy = urllib.parse.urlsplit(request.proxy)
            if proxy.scheme != "http" or not proxy.hostname:
                raise SessionError(Status.BAD_ARGUMENT, "a proxy is an http:// address")
        self.request = request
        self._lock = threading.Lock()
        self._thread: threading.Thread | None = None
        self._stop = threading.Event()
        self.total: int | None = None
        self.done = 0
        self.failure: SessionError | None = None

    # Talking to the server.

    def _connect(self, parts: urllib.parse.SplitResult) -> http.client.HTTPConnection:
        r = self.request
        port = parts.port or (443 if parts.scheme == "https" else 80)
        proxy = urllib.parse.urlsplit(r.proxy) if r.proxy else None
        host, at = (proxy.hostname, proxy.port or 8080) if proxy else (parts.hostname, port)
        if parts.scheme == "https":
            context = ssl.create_default_context(cafile=r.ca_file)
            connection: http.client.HTTPConnection = http.client.HTTPSConnection(
                host, at, timeout=r.timeout, context=context)
            if proxy:
                connection.set_tunnel(parts.hostname, port)
        else:
            connection = http.client.HTTPConnection(host, at, timeout=r.timeout)
        return connection

    def _open(self, method: str, extra: dict[str, str]) -> tuple[http.client.HTTPConnection, http.client.HTTPResponse]:
        """The response to `method` on the address, redirects followed."""
        url = self.request.url
        for _ in range(_REDIRECTS + 1):
            parts = _split(url)
            connection = self._connect(parts)
            target = url if self.request.proxy and parts.scheme == "http" else \
                (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            try:
                connection.request(method, target, headers={**self.request.headers, **extra})
                response = connection.getresponse()
            except ssl.SSLCertVerificationError:
                connection.close()
                raise SessionError(Status.HOST_KEY_REJECTED, "the server's certificate is not trusted") from None
            except TimeoutError:
                connection.close()
                raise SessionError(Status.TIMEOUT, "the server did not answer in time") from None
            except ConnectionRefusedError:
                connection.close()
                raise SessionError(Status.CONNECTION_REFUSED, "the server refused the connection") from None
            except (OSError, http.client.HTTPException) as error:
                connection.close()
                raise SessionError(Status.REMOTE_ERROR, f"the request failed: {type(error).__name__}") from None
            if response.status not in _REDIRECT_CODES:
                return connection, response
            location = response.getheader("Location")
            response.close()
            connection.close()
            if not location:
                raise SessionError(Status.REMOTE_ERROR, "a redirect without a location")
            url = urllib.parse.urljoin(url, location)
        raise SessionError(Status.REMOTE_ERROR, f"more than {_REDIRECTS} redirects")

    def file_size(self) -> int | None:
        """The size the server announces: from the running download, or asked with HEAD."""
        with self._lock:
            if self.total is not None:
                return self.total
        connection, response = self._open("HEAD", {})
        try:
            length = response.getheader("Content-Length")
            if response.status != 200:
                raise SessionError(Status.REMOTE_ERROR, f"the server answered {response.status}")
            return int(length) if length and length.isdigit() else None
        finally:
            connection.close()

    # The download.

    def start(self, path: bytes, sha256: str | None) -> None:
        if not path or os.path.isdir(path):
            raise SessionError(Status.BAD_ARGUMENT, "the local path is not a file's")
        if sha256 is not None and (len(sha256) != 64 or any(c not in "0123456789abcdef" for c in sha256.lower())):
            raise SessionError(Status.BAD_ARGUMENT, "a SHA-256 is 64 hexadecimal digits")
        with self._lock:
            if self._thread is not None and self._thread.is_alive():
                raise SessionError(Status.BAD_ARGUMENT, "a download of this object is running")
            self._stop.clear()
            self.total, self.done, self.failure = None, 0, None
            self._thread = threading.Thread(target=self._run, args=(path, sha256), name="zyprotocol-http",
                                            daemon=True)
            self._thread.start()

    def stop(self, timeout: float = 5.0) -> bool:
        """Stops a running download (its part stays for a resume); true when its thread ended."""
        self._stop.set()
        thread = self._thread
        if thread is not None:
            thread.join(timeout)
            return not thread.is_alive()
        return True

    def progress(self) -> tuple[int | None, int, SessionError | None]:
        with self._lock:
            return self.total, self.done, self.failure

    def _run(self, path: bytes, sha256: str | None) -> None:
        try:
            self._fetch(path, sha256)
        except SessionError as error:
            with self._lock:
                self.failure = error
        except Exception as error:  # noqa: BLE001 - a worker's failure becomes its status
            with self._lock:
                self.failure = SessionError(Status.REMOTE_ERROR, f"the download failed: {type(error).__name__}")

    def _fetch(self, path: bytes, sha256: str | None) -> None:
        part = path + b".part"
        offset = os.path.getsize(part) if self.request.resume and os.path.isfile(part) else 0
        connection, response = self._open("GET", {"Range": f"bytes={offset}-"} if offset else {})
        try:
            if offset and response.status == 200:
                offset = 0  # the server ignored the range: from the start
            elif response.status == 416 and offset:
                # The part is the whole file already (a stop after the last block).
                if response.getheader("Content-Range", "") == f"bytes */{offset}":
                    with self._lock:
                        self.total = self.done = offset
                    return self._complete(part, path, sha256)
                raise SessionError(Status.REMOTE_ERROR, "the server cannot resume from the part")
            elif response.status not in (200, 206):
                raise SessionError(Status.REMOTE_ERROR, f"the server answered {response.status}")
            length = response.getheader("Content-Length")
            remaining = int(length) if length and length.isdigit() else None
            with self._lock:
                self.total = offset + remaining if remaining is not None else None
                self.done = offset
            digest = hashlib.sha256() if sha256 else None
            try:
                out = open(part, "r+b" if offset else "wb")
            except OSError as error:
                raise SessionError(Status.BAD_ARGUMENT, f"the local file: {error.strerror}") from None
            with out:
                if digest is not None and offset:
                    while block := out.read(_BLOCK):
                        digest.update(block)
                out.seek(offset)
                out.truncate()
                received = 0
                while not self._stop.is_set():
                    try:
                        # A whole block at a time: a stop waits for one block at most.
                        block = response.read(_BLOCK)
                    except TimeoutError:
                        raise SessionError(Status.TIMEOUT, "the server stopped sending") from None
                    except (OSError, http.client.HTTPException):
                        raise SessionError(Status.CONNECTION_LOST, "the connection was lost") from None
                    if not block:
                        break
                    try:
                        out.write(block)
                    except OSError as error:
                        raise SessionError(Status.REMOTE_ERROR, f"the local file: {error.strerror}") from None
                    if digest is not None:
                        digest.update(block)
                    received += len(block)
                    with self._lock:
                        self.done += len(block)
                if self._stop.is_set():
                    raise SessionError(Status.NOT_CONNECTED, "the download was stopped")
                if remaining is not None and received != remaining:
                    raise SessionError(Status.CONNECTION_LOST, "the server ended the file early")
            if digest is not None and digest.hexdigest() != sha256.lower():
                os.unlink(part)
                raise SessionError(Status.REMOTE_ERROR, "the file's SHA-256 is not the one asked for")
            os.replace(part, path)
        finally:
            connection.close()

    @staticmethod
    def _complete(part: bytes, path: bytes, sha256: str | None) -> None:
        if sha256 is not None:
            digest = hashlib.sha256()
            with open(part, "rb") as f:
                while block := f.read(_BLOCK):
                    digest.update(block)
            if digest.hexdigest() != sha256.lower():
                os.unlink(part)
                raise SessionError(Status.REMOTE_ERROR, "the file's SHA-256 is not the one asked for")
        os.replace(part, path)
