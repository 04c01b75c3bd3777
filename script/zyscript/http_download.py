"""HTTP downloads: one worker thread per running download reading the body with the standard
library's client into "<file>.part", renamed to the file when complete (and, when asked, when its
SHA-256 matches). Progress is readable while it runs; a stop ends the connection's reads at once
and leaves the part for a resume by range. A resume appends only where the server's Content-Range
continues the part, and, when the part kept the file's validator, only if the file is unchanged
(If-Range); anything else starts the file over. A body is never written past the size the server
announced nor past the settings' cap. Redirects are followed within a bound; credentials stay
with the origin they were given for, and https is left for http only when the settings allow it.
TLS certificates are verified.

The part is made exclusively (a private temporary renamed over the part's name, so that nothing
planted there is written through) and locked while a download writes it; a part left before is
continued only when it is a regular file of this user's, of one link, that only it can read."""
from __future__ import annotations

import fcntl
import hashlib
import http.client
import os
import re
import socket
import ssl
import stat
import threading
import urllib.parse
from dataclasses import dataclass
from typing import Any

from .status import SessionError, Status
from .transfer import create_temporary, final_mode, same_file

_BLOCK = 1 << 20
_REDIRECTS = 5
_REDIRECT_CODES = {301, 302, 303, 307, 308}
# Request headers meant for the origin they were given for only.
_CREDENTIALS = {"authorization", "cookie"}
# The part's extended attribute holding the file's validator (its ETag or Last-Modified).
_VALIDATOR = "user.zyprotocol.validator"
_VALIDATOR_TEXT = re.compile(r'[\x20-\x7e]{1,256}')
_CONTENT_RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+|\*)")


@dataclass(frozen=True)
class Request:
    url: str
    headers: dict[str, str]
    proxy: str | None
    timeout: float
    resume: bool
    ca_file: str | None
    max_download: int = 0  # bytes; 0: no cap beyond the size the server announces
    allow_https_to_http: bool = False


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


def _origin(parts: urllib.parse.SplitResult) -> tuple[str, str, int]:
    return parts.scheme, (parts.hostname or "").lower(), parts.port or (443 if parts.scheme == "https" else 80)


def _length(response: http.client.HTTPResponse) -> int | None:
    length = response.getheader("Content-Length")
    return int(length) if length and length.isdigit() else None


# The part beside the file.

def _continuable(part: bytes) -> int | None:
    """The part an earlier download left, open and locked for continuing; None when there is none
    this download may continue (it is replaced by a new one then)."""
    try:
        fd = os.open(part, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        found = os.fstat(fd)
        if not (stat.S_ISREG(found.st_mode) and found.st_uid == os.geteuid() and found.st_nlink == 1
                and found.st_mode & 0o077 == 0):
            os.close(fd)
            return None
        _lock_part(fd)
        if not same_file(fd, part):  # renamed away meanwhile
            os.close(fd)
            return None
    except BaseException:
        os.close(fd)
        raise
    return fd


def _lock_part(fd: int) -> None:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise SessionError(Status.BAD_ARGUMENT, "another download is writing this file") from None


def _new_part(path: bytes, part: bytes) -> int:
    """A new, empty, private part under the part's name, open and locked."""
    fd, temporary = create_temporary(path)
    try:
        _lock_part(fd)
        try:
            there = os.open(part, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            there = -1
        if there >= 0:
            try:
                found = os.fstat(there)
                if stat.S_ISREG(found.st_mode) and found.st_uid == os.geteuid():
                    _lock_part(there)  # released again when closed
            finally:
                os.close(there)
        try:
            os.replace(temporary, part)  # whatever was there, a link too, is replaced, not followed
        except OSError as error:
            raise SessionError(Status.BAD_ARGUMENT, f"the local file: {error.strerror}") from None
    except BaseException:
        os.close(fd)
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return fd


def _validator(fd: int) -> str | None:
    try:
        value = os.getxattr(fd, _VALIDATOR).decode("ascii")
    except (OSError, UnicodeDecodeError):
        return None
    return value if _VALIDATOR_TEXT.fullmatch(value) else None


def _remember(fd: int, response: http.client.HTTPResponse) -> None:
    """Keeps the file's validator with the part, where the file system has room for it. A weak
    ETag cannot ask for a range; the modification time can."""
    tag = response.getheader("ETag") or ""
    value = tag if tag.startswith('"') else (response.getheader("Last-Modified") or "")
    try:
        if _VALIDATOR_TEXT.fullmatch(value):
            os.setxattr(fd, _VALIDATOR, value.encode("ascii"))
        else:
            os.removexattr(fd, _VALIDATOR)
    except OSError:
        pass


def _write_all(fd: int, data: bytes, offset: int) -> None:
    view = memoryview(data)
    while view:
        try:
            written = os.pwrite(fd, view, offset)
        except OSError as error:
            raise SessionError(Status.REMOTE_ERROR, f"the local file: {error.strerror}") from None
        view, offset = view[written:], offset + written


@dataclass
class _Body:
    connection: http.client.HTTPConnection
    response: http.client.HTTPResponse
    start: int  # where in the file the body begins
    length: int | None  # its size, when announced
    complete: bool = False  # the part is the whole file already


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
        self._socket: socket.socket | None = None  # the download's connection, for a stop to end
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
        connection._create_connection = self._connected  # type: ignore[attr-defined]
        return connection

    def _stopped(self) -> SessionError:
        return SessionError(Status.NOT_CONNECTED, "the download was stopped")

    def _close(self, connection: http.client.HTTPConnection, response: http.client.HTTPResponse | None = None) -> None:
        # A response the server will close owns the socket: closing the connection alone leaves
        # that open until the response is collected.
        if response is not None:
            response.close()
        connection.close()
        if threading.current_thread() is self._thread:
            with self._lock:
                if self._socket is not None:
                    self._socket.close()
                    self._socket = None

    def _watch(self, sock: socket.socket) -> socket.socket:
        """Makes the download's new socket the one a stop ends, through a descriptor of its own:
        the client's may be closed (or, under TLS, moved to another socket object) at any time."""
        if threading.current_thread() is self._thread:  # not a size asked meanwhile
            with self._lock:
                if self._stop.is_set():
                    sock.close()
                    raise self._stopped()
                if self._socket is not None:
                    self._socket.close()
                self._socket = sock.dup()
        return sock

    def _connected(self, *where: Any) -> socket.socket:
        # In place of the client's own: the socket is known to a stop from the moment it is
        # connected, before a TLS handshake or a proxy's tunnel, which can wait as long as a read.
        return self._watch(socket.create_connection(*where))

    def _open(self, method: str, extra: dict[str, str]) -> tuple[http.client.HTTPConnection, http.client.HTTPResponse]:
        """The response to `method` on the address, redirects followed."""
        url = self.request.url
        headers = dict(self.request.headers)
        origin = _origin(_split(url))
        for _ in range(_REDIRECTS + 1):
            parts = _split(url)
            if _origin(parts) != origin:
                # Once elsewhere, the credentials stay behind, also when a later redirect comes back.
                headers = {name: value for name, value in headers.items() if name.lower() not in _CREDENTIALS}
            if self._stop.is_set():
                raise self._stopped()
            connection = self._connect(parts)
            target = url if self.request.proxy and parts.scheme == "http" else \
                (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            try:
                connection.connect()
                connection.request(method, target, headers={**headers, **extra})
                response = connection.getresponse()
            except SessionError:
                self._close(connection)
                raise
            except ssl.SSLCertVerificationError:
                self._close(connection)
                raise SessionError(Status.HOST_KEY_REJECTED, "the server's certificate is not trusted") from None
            except TimeoutError:
                self._close(connection)
                raise SessionError(Status.TIMEOUT, "the server did not answer in time") from None
            except ConnectionRefusedError:
                self._close(connection)
                raise SessionError(Status.CONNECTION_REFUSED, "the server refused the connection") from None
            except (OSError, http.client.HTTPException) as error:
                self._close(connection)
                if self._stop.is_set():
                    raise self._stopped() from None
                raise SessionError(Status.REMOTE_ERROR, f"the request failed: {type(error).__name__}") from None
            if response.status not in _REDIRECT_CODES:
                return connection, response
            location = response.getheader("Location")
            self._close(connection, response)
            if not location:
                raise SessionError(Status.REMOTE_ERROR, "a redirect without a location")
            following = urllib.parse.urljoin(url, location)
            if parts.scheme == "https" and _split(following).scheme == "http" and not self.request.allow_https_to_http:
                raise SessionError(Status.REMOTE_ERROR,
                                   "a redirect from https to http (ZYPROTOCOL_ALLOW_HTTPS_TO_HTTP=1 follows it)")
            url = following
        raise SessionError(Status.REMOTE_ERROR, f"more than {_REDIRECTS} redirects")

    def file_size(self) -> int | None:
        """The size the server announces: from the running download, or asked with HEAD."""
        with self._lock:
            if self.total is not None:
                return self.total
        connection, response = self._open("HEAD", {})
        try:
            if response.status != 200:
                raise SessionError(Status.REMOTE_ERROR, f"the server answered {response.status}")
            return _length(response)
        finally:
            self._close(connection, response)

    def _begin(self, offset: int, validator: str | None) -> _Body:
        """The response the file's bytes come from: from `offset` when the server continues the
        part there, else from the start."""
        extra = {}
        if offset:
            extra["Range"] = f"bytes={offset}-"
            if validator:
                extra["If-Range"] = validator  # changed since: the whole file, with 200
        connection, response = self._open("GET", extra)
        if response.status == 200:
            return _Body(connection, response, 0, _length(response))
        if response.status == 206:
            found = _CONTENT_RANGE.fullmatch(response.getheader("Content-Range", ""))
            if found:
                first, last = int(found.group(1)), int(found.group(2))
                size = None if found.group(3) == "*" else int(found.group(3))
                announced = _length(response)
                if first == offset and last >= first and (size is None or last + 1 == size) \
                        and announced in (None, last + 1 - first):
                    return _Body(connection, response, offset, last + 1 - first)
            self._close(connection, response)
            if offset:
                return self._begin(0, None)  # not where the part ends: the whole file instead
            raise SessionError(Status.REMOTE_ERROR, "the server answered a range it was not asked for")
        if response.status == 416 and offset:
            # The part is the whole file already (a stop after the last block).
            if response.getheader("Content-Range", "") == f"bytes */{offset}":
                return _Body(connection, response, offset, 0, complete=True)
            self._close(connection, response)
            raise SessionError(Status.REMOTE_ERROR, "the server cannot resume from the part")
        self._close(connection, response)
        raise SessionError(Status.REMOTE_ERROR, f"the server answered {response.status}")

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

    def interrupt(self) -> None:
        """Asks a running download to stop, and ends the read it waits in."""
        self._stop.set()
        with self._lock:
            if self._socket is not None:
                try:
                    # Ends the connection, also under TLS: the worker's read returns at once.
                    self._socket.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def wait(self, timeout: float) -> bool:
        """True when no download of this object runs (any more) after waiting up to `timeout`."""
        thread = self._thread
        if thread is not None:
            thread.join(max(timeout, 0.0))
            return not thread.is_alive()
        return True

    def stop(self, timeout: float = 5.0) -> bool:
        """Stops a running download (its part stays for a resume); true when its thread ended."""
        self.interrupt()
        return self.wait(timeout)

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
        fd = _continuable(part) if self.request.resume else None
        body = None
        keep = True  # whether a failure leaves the part for a resume (one past a cap never does)
        try:
            offset = os.fstat(fd).st_size if fd is not None else 0
            body = self._begin(offset, _validator(fd) if fd is not None and offset else None)
            start, length, cap = body.start, body.length, self.request.max_download
            total = start + length if length is not None else None
            with self._lock:
                self.total, self.done = total, start
            if cap and total is not None and total > cap:
                raise SessionError(Status.TOO_LARGE, f"the file is larger than {cap} bytes")
            if fd is None:
                fd = _new_part(path, part)
            if start == 0:
                os.ftruncate(fd, 0)
                _remember(fd, body.response)
            digest = hashlib.sha256() if sha256 else None
            if digest is not None:
                for at in range(0, start, _BLOCK):
                    digest.update(os.pread(fd, min(_BLOCK, start - at), at))
            if not body.complete:
                self._receive(body, fd, digest)
            if sha256 is not None and digest is not None and digest.hexdigest() != sha256.lower():
                keep = False
                raise SessionError(Status.REMOTE_ERROR, "the file's SHA-256 is not the one asked for")
            try:
                os.fchmod(fd, final_mode(path))
                os.fsync(fd)  # on the disk before it has its name
            except OSError as error:
                raise SessionError(Status.REMOTE_ERROR, f"the local file: {error.strerror}") from None
            if not same_file(fd, part):
                raise SessionError(Status.REMOTE_ERROR, "the part was replaced while it was written")
            os.replace(part, path)
        except SessionError as error:
            if error.status == Status.TOO_LARGE:
                keep = False
            if not keep and fd is not None and same_file(fd, part):
                os.unlink(part)
            raise
        finally:
            if fd is not None:
                os.close(fd)  # and the part's lock with it
            if body is not None:
                self._close(body.connection, body.response)

    def _receive(self, body: _Body, fd: int, digest: Any) -> None:
        """The body into the part after its first `body.start` bytes: never past the length the
        server announced, nor past the cap."""
        start, length, cap = body.start, body.length, self.request.max_download
        received = 0
        while not self._stop.is_set():
            # One byte past a bound is asked for: that it comes shows the bound is passed.
            want = _BLOCK
            if length is not None:
                want = min(want, length - received + 1)
            if cap:
                want = min(want, cap - start - received + 1)
            try:
                block = body.response.read1(want)
            except TimeoutError:
                raise SessionError(Status.TIMEOUT, "the server stopped sending") from None
            except (OSError, ValueError, http.client.HTTPException):
                if self._stop.is_set():
                    break
                raise SessionError(Status.CONNECTION_LOST, "the connection was lost") from None
            if not block:
                break
            if length is not None and received + len(block) > length:
                raise SessionError(Status.TOO_LARGE, f"the server sent more than the {length} bytes it announced")
            if cap and start + received + len(block) > cap:
                raise SessionError(Status.TOO_LARGE, f"the file is larger than {cap} bytes")
            _write_all(fd, block, start + received)
            if digest is not None:
                digest.update(block)
            received += len(block)
            with self._lock:
                self.done += len(block)
        if self._stop.is_set():
            raise self._stopped()
        if length is not None and received != length:
            raise SessionError(Status.CONNECTION_LOST, "the server ended the file early")
