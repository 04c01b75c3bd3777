"""An HTTP server on loopback that misbehaves per path: endless bodies, bodies past their
Content-Length, ranges it was not asked for, redirects elsewhere. It runs its own event loop on a
thread of its own, answers one request per connection, records every request it receives, and is
stopped by the test that started it (`with HostileHttp(routes) as server:`)."""
from __future__ import annotations

import asyncio
import datetime
import ipaddress
import re
import ssl
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Awaitable, Callable

LOOPBACK = "127.0.0.1"
_HEAD_LIMIT = 64 << 10  # a request head past this is not read
_BLOCK = 64 << 10
# An "endless" body ends here all the same, far past any cap a test sets: a client without a
# cap fails its test instead of filling the disk.
ENDLESS = 256 << 20


@dataclass(frozen=True)
class Request:
    method: str
    path: str
    headers: dict[str, str]  # names in lower case

    def range_start(self) -> int | None:
        found = re.fullmatch(r"bytes=(\d+)-", self.headers.get("range", ""))
        return int(found.group(1)) if found else None


Send = Callable[[bytes], Awaitable[None]]
Handler = Callable[[Request, Send], Awaitable[None]]


def head(status: str, headers: dict[str, str | int]) -> bytes:
    lines = [f"HTTP/1.1 {status}"] + [f"{name}: {value}" for name, value in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# The answers, each a handler for one path.

def serve(body: bytes, etag: str | None = None, cut_after: int | None = None, pause: float = 0.0) -> Handler:
    """A well-behaved file with ranges (and If-Range against `etag`), optionally closing the
    connection after `cut_after` bytes of its body, or pausing between blocks."""
    async def handler(request: Request, send: Send) -> None:
        start = request.range_start()
        if_range = request.headers.get("if-range")
        if start is not None and if_range is not None and if_range != etag:
            start = None  # changed since: the whole file
        tags = {"ETag": etag} if etag else {}
        if start is None or start == 0:
            await send(head("200 OK", {"Content-Length": len(body), **tags}))
            start = 0
        elif start >= len(body):
            await send(head("416 Range Not Satisfiable", {"Content-Range": f"bytes */{len(body)}",
                                                          "Content-Length": 0}))
            return
        else:
            await send(head("206 Partial Content", {"Content-Length": len(body) - start, **tags,
                                                    "Content-Range": f"bytes {start}-{len(body) - 1}/{len(body)}"}))
        if request.method == "HEAD":
            return
        end = len(body) if cut_after is None else min(len(body), start + cut_after)
        for at in range(start, end, _BLOCK):
            await send(body[at:min(at + _BLOCK, end)])
            if pause:
                await asyncio.sleep(pause)
    return handler


def endless(announce: int | None = None, chunked: bool = False) -> Handler:
    """A body that never ends, announced as `announce` bytes (or not at all)."""
    async def handler(request: Request, send: Send) -> None:
        headers: dict[str, str | int] = {"Content-Length": announce} if announce is not None else {}
        if chunked:
            headers["Transfer-Encoding"] = "chunked"
        await send(head("200 OK", {**headers, "Connection": "close"}))
        block = b"e" * _BLOCK
        for _ in range(ENDLESS // _BLOCK):
            await send(b"%x\r\n%s\r\n" % (len(block), block) if chunked else block)
    return handler


def range_ignored(body: bytes) -> Handler:
    """The whole file with 200, whatever range was asked for."""
    async def handler(request: Request, send: Send) -> None:
        await send(head("200 OK", {"Content-Length": len(body)}) + body)
    return handler


def range_misplaced(body: bytes, start: int) -> Handler:
    """A 206 from `start`, whatever range was asked for."""
    async def handler(request: Request, send: Send) -> None:
        await send(head("206 Partial Content", {"Content-Length": len(body) - start,
                                                "Content-Range": f"bytes {start}-{len(body) - 1}/{len(body)}"})
                   + body[start:])
    return handler


def redirect(location: str, status: str = "302 Found") -> Handler:
    async def handler(request: Request, send: Send) -> None:
        await send(head(status, {"Location": location, "Content-Length": 0}))
    return handler


def stall(first: bytes, announce: int, closing: bool = False) -> Handler:
    """`first` of an `announce`-byte body, then nothing more until the server stops; `closing`
    announces that the server closes the connection after the answer."""
    async def handler(request: Request, send: Send) -> None:
        headers: dict[str, str | int] = {"Content-Length": announce, **({"Connection": "close"} if closing else {})}
        await send(head("200 OK", headers) + first)
        await asyncio.Event().wait()
    return handler


def self_signed(folder: Path) -> tuple[Path, Path]:
    """A certificate for 127.0.0.1 and localhost, and its key, made now: (certificate, key)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                               x509.IPAddress(ipaddress.ip_address(LOOPBACK))]),
                                  critical=False)
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .sign(key, hashes.SHA256()))
    certificate_file, key_file = folder / "peer.crt", folder / "peer.key"
    certificate_file.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return certificate_file, key_file


class HostileHttp:
    """The server: `routes` maps a path (without its query) to the handler that answers it; any
    other path is answered 404."""

    def __init__(self, routes: dict[str, Handler], tls: tuple[Path, Path] | None = None) -> None:
        self.routes = routes
        self.requests: list[Request] = []
        self.accepted = 0  # connections
        self._tls = tls
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="hostile-http", daemon=True)
        self._server: asyncio.AbstractServer | None = None
        self._connections: set[asyncio.Task[None]] = set()
        self.port = 0

    @property
    def scheme(self) -> str:
        return "https" if self._tls else "http"

    def url(self, path: str, host: str = LOOPBACK) -> str:
        return f"{self.scheme}://{host}:{self.port}{path}"

    def __enter__(self) -> HostileHttp:
        context = None
        if self._tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(*self._tls)
        self._thread.start()
        self._server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self._answer, LOOPBACK, 0, ssl=context, limit=_HEAD_LIMIT), self._loop).result(10)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def __exit__(self, *_: object) -> None:
        async def close() -> None:
            assert self._server is not None
            self._server.close()
            for task in list(self._connections):
                task.cancel()
            await asyncio.gather(*self._connections, return_exceptions=True)
            await self._server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()

    async def _answer(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        assert task is not None
        self._connections.add(task)
        self.accepted += 1

        async def send(data: bytes) -> None:
            writer.write(data)
            await writer.drain()
        try:
            text = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
            first, *lines = text.split("\r\n")
            method, target, _ = first.split(" ", 2)
            headers = {}
            for line in lines:
                name, colon, value = line.partition(":")
                if colon:
                    headers[name.strip().lower()] = value.strip()
            request = Request(method, target, headers)
            self.requests.append(request)
            handler = self.routes.get(target.split("?", 1)[0])
            if handler is None:
                await send(head("404 Not Found", {"Content-Length": 0}))
            else:
                await handler(request, send)
        except (OSError, ValueError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            self._connections.discard(task)
            writer.close()
            try:
                await writer.wait_closed()
            except (OSError, asyncio.CancelledError):
                pass
