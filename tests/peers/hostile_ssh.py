"""ssh and sftp servers that misbehave on purpose, for the tests of the module against hostile
peers. Each runs on a loop thread of its own, on loopback, port chosen at run time, host key made
at run time; `with HostileSsh(Behaviour(...)) as server:` starts it and stops it with every
connection.

What a server may do (Behaviour): offer only old algorithms (an `ssh-rsa` SHA-1 host key, the
SHA-1 group 14 key exchange), re-key after a few bytes or seconds, and in its sftp subsystem tell
a file's size as 0, answer a read with more than was asked, list a folder without end, stall or
slow down reads or writes, answer a read with a packet of gigabytes, fail writes, refuse
renames."""
from __future__ import annotations

import asyncio
import os
import stat
import threading
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    from asyncssh import sftp as _sftp
    from asyncssh import stream as _stream

USER = "tester"
PASSWORD = "hostile-secret"
PROMPT = b"device$ "
_STOP_WAIT = 5.0


@dataclass
class Behaviour:
    root: Path | None = None  # the sftp subsystem's files; None: no sftp
    host_key: str = "ssh-ed25519"
    host_key_signatures: tuple[str, ...] = ()  # only these signatures of the host key
    kex: tuple[str, ...] = ()  # only these key exchanges
    rekey_bytes: int = 0  # re-key after sending this many bytes (0: the library's default)
    rekey_seconds: float = 0.0
    # sftp
    zero_size: bool = False  # stat and fstat tell every file's size as 0
    read_extra: int = 0  # a read is answered with this many bytes more than asked
    read_delay: float = 0.0  # each read waits this long before it is answered
    huge_answer: int = 0  # a read is answered with one packet of this many bytes, sent as read
    endless_listing: bool = False  # a folder's listing never ends
    write_delay: float = 0.0  # each write waits this long before it is done
    stall_write_at: int | None = None  # the write at or past this offset stalls ...
    stall_seconds: float = 0.0  # ... this long (the requests after it wait, in order)
    fail_write_at: int | None = None  # writes at or past this offset fail
    refuse_rename: bool = False
    stalled: threading.Event = field(default_factory=threading.Event)  # set once a write stalls


class _Files(asyncssh.SFTPServer):
    def __init__(self, chan: Any, behaviour: Behaviour) -> None:
        super().__init__(chan, chroot=os.fsencode(behaviour.root))
        self.behaviour = behaviour
        self._stalled_once = False

    def _sized(self, attrs: Any) -> Any:
        if self.behaviour.zero_size:
            attrs = asyncssh.SFTPAttrs.from_local(attrs) if isinstance(attrs, os.stat_result) else attrs
            if attrs.permissions is not None and stat.S_ISREG(attrs.permissions):
                attrs.size = 0
        return attrs

    def stat(self, path: bytes) -> Any:
        return self._sized(super().stat(path))

    def lstat(self, path: bytes) -> Any:
        return self._sized(super().lstat(path))

    def fstat(self, file_obj: Any) -> Any:
        return self._sized(super().fstat(file_obj))

    async def read(self, file_obj: Any, offset: int, size: int) -> bytes:
        if self.behaviour.read_delay:
            await asyncio.sleep(self.behaviour.read_delay)
        data = super().read(file_obj, offset, size)
        if data and self.behaviour.read_extra:
            data += b"+" * self.behaviour.read_extra
        return data

    async def write(self, file_obj: Any, offset: int, data: bytes) -> int:
        b = self.behaviour
        if b.write_delay:
            await asyncio.sleep(b.write_delay)
        if b.stall_write_at is not None and offset >= b.stall_write_at and not self._stalled_once:
            self._stalled_once = True
            b.stalled.set()
            await asyncio.sleep(b.stall_seconds)
        if b.fail_write_at is not None and offset >= b.fail_write_at:
            raise asyncssh.SFTPFailure("no space left")
        return super().write(file_obj, offset, data)

    def rename(self, oldpath: bytes, newpath: bytes) -> None:
        if self.behaviour.refuse_rename:
            raise asyncssh.SFTPPermissionDenied("renames are not allowed here")
        super().rename(oldpath, newpath)

    def posix_rename(self, oldpath: bytes, newpath: bytes) -> None:
        self.rename(oldpath, newpath)


def _endless_names(handler: Any, packet: Any) -> Any:
    """READDIR answered with another full batch of names, every time."""
    packet.get_string()
    batch = []
    for _ in range(100):
        handler._endless += 1
        name = b"entry-%012d-" % handler._endless + b"n" * 100
        batch.append(asyncssh.SFTPName(name, b"-rw-r--r-- 1 0 0 0 Jan 1 00:00 " + name,
                                       asyncssh.SFTPAttrs(size=0, permissions=0o100644)))
    return batch, False


async def _endless_readdir(handler: Any, packet: Any) -> Any:
    return _endless_names(handler, packet)


class _Handler(_sftp.SFTPServerHandler):
    """The library's sftp server, but for READDIR when the listing is to be endless."""

    _endless_packet_handlers = {**_sftp.SFTPServerHandler._packet_handlers,
                                _sftp.FXP_READDIR: _endless_readdir}

    def __init__(self, server: _Files, reader: Any, writer: Any) -> None:
        super().__init__(server, reader, writer, 3)
        self._endless = 0
        self._huge = server.behaviour.huge_answer
        if server.behaviour.endless_listing:
            self._packet_handlers = self._endless_packet_handlers

    async def _process_packet(self, pkttype: int, pktid: int, packet: Any) -> None:
        if pkttype != _sftp.FXP_READ or not self._huge:
            await super()._process_packet(pkttype, pktid, packet)
            return
        # One DATA packet that says it holds `huge_answer` bytes, sent a MiB at a time as the
        # client takes it, never held here whole.
        header = _sftp.Byte(_sftp.FXP_DATA) + _sftp.UInt32(pktid) + _sftp.UInt32(self._huge)
        self._writer.write(_sftp.UInt32(len(header) + self._huge) + header)
        chunk, left = bytes(1 << 20), self._huge
        while left > 0:
            self._writer.write(chunk[:left])
            left -= len(chunk)
            await self._writer.drain()


_library_sftp_server = _stream.run_sftp_server


def _run_sftp_server(server: Any, reader: Any, writer: Any, version: int) -> Any:
    """The library starts its sftp servers here; ours get the handler above."""
    if isinstance(server, _Files):
        return _Handler(server, reader, writer).run()
    return _library_sftp_server(server, reader, writer, version)


_stream.run_sftp_server = _run_sftp_server


class _Server(asyncssh.SSHServer):
    def __init__(self, connections: set[Any]) -> None:
        self._connections = connections
        self._conn: Any = None

    def connection_made(self, conn: Any) -> None:
        self._conn = conn
        self._connections.add(conn)

    def connection_lost(self, exc: Exception | None) -> None:
        self._connections.discard(self._conn)

    def begin_auth(self, username: str) -> bool:
        return True

    def password_auth_supported(self) -> bool:
        return True

    def validate_password(self, username: str, password: str) -> bool:
        return username == USER and password == PASSWORD


async def _shell(process: Any) -> None:
    """A shell that echoes each line and answers `big N` with N bytes (in lines), `echo TEXT`
    with TEXT; anything else with nothing."""
    process.stdout.write(PROMPT)
    pending = b""
    try:
        while True:
            chunk = await process.stdin.read(4096)
            if not chunk:
                break
            pending += chunk
            while (end := min((i for i in (pending.find(b"\r"), pending.find(b"\n")) if i >= 0),
                              default=-1)) >= 0:
                line, pending = pending[:end], pending[end + 1:].lstrip(b"\n")
                words = line.split(b" ", 1)
                answer = b""
                if words[0] == b"big" and len(words) == 2 and words[1].isdigit():
                    count = int(words[1])
                    row = b"x" * 78 + b"\r\n"
                    answer = row * (count // len(row)) + b"y" * (count % len(row))
                elif words[0] == b"echo" and len(words) == 2:
                    answer = words[1] + b"\r\n"
                process.stdout.write(line + b"\r\n" + answer + PROMPT)
                await process.stdout.drain()
    except (asyncssh.Error, OSError, asyncio.CancelledError):
        pass
    process.exit(0)


class HostileSsh:
    def __init__(self, behaviour: Behaviour) -> None:
        self.behaviour = behaviour
        self.port = 0
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="hostile-ssh", daemon=True)
        self._acceptor: Any = None
        self._connections: set[Any] = set()

    async def _start(self) -> int:
        b = self.behaviour
        key = asyncssh.generate_private_key(b.host_key)
        keypair: Any = asyncssh.load_keypairs([key])[0]
        if b.host_key_signatures:
            keypair.host_key_algorithms = tuple(a.encode() for a in b.host_key_signatures)
            keypair.sig_algorithms = keypair.host_key_algorithms
        self.host_key = key
        options: dict[str, Any] = {}
        if b.kex:
            options["kex_algs"] = list(b.kex)
        if b.rekey_bytes:
            options["rekey_bytes"] = b.rekey_bytes
        if b.rekey_seconds:
            options["rekey_seconds"] = b.rekey_seconds

        self._acceptor = await asyncssh.create_server(
            lambda: _Server(self._connections), "127.0.0.1", 0, server_host_keys=[keypair],
            process_factory=_shell, encoding=None,
            sftp_factory=(lambda chan: _Files(chan, b)) if b.root is not None else None, line_editor=False, allow_scp=False,
            agent_forwarding=False, **options)
        return self._acceptor.sockets[0].getsockname()[1]

    async def _stop(self) -> None:
        if self._acceptor is not None:
            self._acceptor.close()
        connections = list(self._connections)
        for conn in connections:
            conn.close()
        if connections:  # their sftp servers close their files as they end
            await asyncio.wait([asyncio.ensure_future(c.wait_closed()) for c in connections], timeout=_STOP_WAIT / 2)
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), _STOP_WAIT)

    def __enter__(self) -> HostileSsh:
        self._thread.start()
        self.port = asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(_STOP_WAIT)
        return self

    def __exit__(self, *_: object) -> None:
        try:
            asyncio.run_coroutine_threadsafe(self._stop(), self._loop).result(_STOP_WAIT * 2)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(_STOP_WAIT)
            self._loop.close()

    def login(self, **extra: Any) -> dict[str, Any]:
        """The login dict of a session to this server."""
        return {"host": "127.0.0.1", "port": self.port, "username": USER, "password": PASSWORD, **extra}
