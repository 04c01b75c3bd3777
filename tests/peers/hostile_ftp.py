"""An ftp server for tests that misbehaves on purpose: on loopback, port 0, one thread per
connection, files held in memory in one folder (paths are taken by their last name). What it does
wrong is chosen per test with a Behaviour; events tell the test what the client did.

    with HostileFtp(Behaviour(retr="stall"), {"big": bytes(3 << 20)}) as server:
        ... server.port, server.files, server.data_closed.wait(5) ...

Any user and password log in. Passive mode only (PASV); data connections are accepted on a
listener made for each transfer. Given a certificate (a PEM file with its key), it takes explicit
TLS (AUTH TLS, PROT P) on the control and the data connections.
"""
from __future__ import annotations

import select
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field

_TICK = 0.02
_TCP_ESTABLISHED = 1
_LINE_LIMIT = 4096
# The server's receive buffer on a data connection: a client that stops is seen within it.
_RECEIVE_BUFFER = 64 << 10


@dataclass
class Behaviour:
    # RETR: "plain"; "trickle" (a byte every tick); "stall" (1,000 bytes, then nothing); both send
    # the rest at once when `release` is set. "endless": data until the client closes.
    retr: str = "plain"
    # The SIZE answer: the file's length when None; -1 refuses SIZE (502).
    announce: int | None = None
    # STOR: "plain"; "abort" (64 KiB taken, then the data connection closed with 426);
    # "stall" (64 KiB taken, then nothing read until the client ends the connection).
    stor: str = "plain"
    # LIST, NLST and MLSD data: None answers the files; "endless" lines as fast as they go;
    # "trickle" a line every tick, without end.
    listing: str | None = None
    # MLSD answers these lines where given (one per entry).
    mlsd_lines: list[str] | None = None
    # Replies given in place of the normal one, by command ("OPTS": "501 no such option").
    refuse: dict[str, str] = field(default_factory=dict)
    # Commands answered by a multi-line reply without end: as fast as it goes, or a line a tick.
    endless_reply: set[str] = field(default_factory=set)
    trickle_reply: set[str] = field(default_factory=set)


def _closed_by_peer(sock: socket.socket) -> bool:
    """True once the peer has ended the connection (a FIN or a reset), whatever is still unread."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except OSError:
        return True
    return info[0] != _TCP_ESTABLISHED


class HostileFtp:
    def __init__(self, behaviour: Behaviour | None = None, files: dict[str, bytes] | None = None,
                 certificate: str | None = None) -> None:
        self.behaviour = behaviour or Behaviour()
        self.tls: ssl.SSLContext | None = None
        if certificate is not None:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(certificate)
        self.files: dict[str, bytes] = dict(files or {})
        self.release = threading.Event()  # a stalled or trickling download sends the rest
        self.data_closed = threading.Event()  # the client ended a data connection early
        self.control_closed = threading.Event()  # the client ended a control connection during a reply
        self.storing = threading.Event()  # an upload has begun to arrive
        self.transfer_ended = threading.Event()  # a data connection is over, however it ended
        self.stopping = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(_TICK * 5)
        self.port = self._listener.getsockname()[1]
        self._threads: list[threading.Thread] = []
        self._lock = threading.Lock()

    def __enter__(self) -> HostileFtp:
        self._start(self._accept)
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()

    def _start(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, name="hostile-ftp", daemon=True)
        with self._lock:
            self._threads.append(thread)
        thread.start()

    def stop(self) -> None:
        self.stopping.set()
        self.release.set()
        self._listener.close()
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(5)

    def _accept(self) -> None:
        while not self.stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            self._start(self._serve, connection)

    # The control connection.

    def _serve(self, control: socket.socket) -> None:
        session = _Session(self, control)
        try:
            session.run()
        except OSError:
            pass
        finally:
            session.close()


class _Session:
    def __init__(self, server: HostileFtp, control: socket.socket) -> None:
        self.server = server
        self.behaviour = server.behaviour
        self.control = control
        self.control.settimeout(_TICK * 5)
        self.passive: socket.socket | None = None
        self.buffer = b""
        self.rename_from = ""
        self.protected = False  # data connections in TLS

    def close(self) -> None:
        if self.passive is not None:
            self.passive.close()
        self.control.close()

    def reply(self, text: str) -> None:
        self.control.sendall(text.encode("utf-8", "surrogateescape") + b"\r\n")

    def line(self) -> str | None:
        while b"\n" not in self.buffer:
            if self.server.stopping.is_set() or len(self.buffer) > _LINE_LIMIT:
                return None
            try:
                chunk = self.control.recv(4096)
            except TimeoutError:
                continue
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r").decode("utf-8", "surrogateescape")

    def run(self) -> None:
        self.reply("220 ready")
        while (line := self.line()) is not None:
            verb, _, argument = line.partition(" ")
            verb = verb.upper()
            if verb in self.behaviour.refuse:
                self.reply(self.behaviour.refuse[verb])
            elif verb in self.behaviour.endless_reply or verb in self.behaviour.trickle_reply:
                self.endless_reply(verb in self.behaviour.trickle_reply)
                return
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.command(verb, argument)

    def endless_reply(self, slowly: bool) -> None:
        lines = b"".join(b"200-%08d %s\r\n" % (i, b"x" * 80) for i in range(64 if not slowly else 1))
        rest = memoryview(lines)
        try:
            while not self.server.stopping.is_set():
                # Only what the client takes: a client that stops reading is waited for.
                if select.select([], [self.control], [], _TICK)[1]:
                    rest = rest[self.control.send(rest):]
                if not rest:
                    rest = memoryview(lines)
                    if slowly:
                        time.sleep(_TICK)
        except OSError:
            self.server.control_closed.set()

    def command(self, verb: str, argument: str) -> None:
        name = argument.rsplit("/", 1)[-1]
        files = self.server.files
        if verb in ("USER",):
            self.reply("331 password please")
        elif verb == "PASS":
            self.reply("230 logged in")
        elif verb == "AUTH" and self.server.tls is not None:
            self.reply("234 go on")
            self.control.settimeout(5)
            self.control = self.server.tls.wrap_socket(self.control, server_side=True)
            self.control.settimeout(_TICK * 5)
        elif verb in ("TYPE", "OPTS", "NOOP", "PBSZ"):
            self.reply("200 ok")
        elif verb == "PROT":
            self.protected = argument.upper() == "P"
            self.reply("200 ok")
        elif verb == "PWD":
            self.reply('257 "/" is the current folder')
        elif verb == "SYST":
            self.reply("215 UNIX Type: L8")
        elif verb == "SIZE":
            announced = self.behaviour.announce
            if announced == -1:
                self.reply("502 no SIZE here")
            elif name in files or announced is not None:
                self.reply(f"213 {announced if announced is not None else len(files[name])}")
            else:
                self.reply("550 no such file")
        elif verb == "PASV":
            if self.passive is not None:
                self.passive.close()
            self.passive = socket.create_server(("127.0.0.1", 0))
            self.passive.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _RECEIVE_BUFFER)
            self.passive.settimeout(5)
            port = self.passive.getsockname()[1]
            self.reply(f"227 Entering Passive Mode (127,0,0,1,{port >> 8},{port & 255})")
        elif verb in ("RETR", "STOR", "LIST", "NLST", "MLSD"):
            self.transfer(verb, name)
        elif verb == "DELE":
            if files.pop(name, None) is None:
                self.reply("550 no such file")
            else:
                self.reply("250 deleted")
        elif verb == "RNFR":
            self.rename_from = name
            self.reply("350 go on" if name in files else "550 no such file")
        elif verb == "RNTO":
            if self.rename_from in files:
                files[name] = files.pop(self.rename_from)
                self.reply("250 renamed")
            else:
                self.reply("503 RNFR first")
        else:
            self.reply("502 not here")

    # The data connection.

    def transfer(self, verb: str, name: str) -> None:
        if self.passive is None:
            self.reply("425 PASV first")
            return
        if verb == "RETR" and name not in self.server.files:
            self.reply("550 no such file")
            return
        try:
            data, _ = self.passive.accept()
        except OSError:
            self.reply("425 no data connection")
            return
        finally:
            self.passive.close()
            self.passive = None
        self.reply("150 here it comes")
        if self.protected and self.server.tls is not None:
            try:
                data = self.server.tls.wrap_socket(data, server_side=True)
            except OSError:
                data.close()
                self.reply("425 no TLS on the data connection")
                return
        with data:
            try:
                complete = getattr(self, "_" + verb.lower())(data, name)
            except OSError:
                self.server.data_closed.set()
                complete = False
            if not complete:
                data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.server.transfer_ended.set()
        self.reply("226 done" if complete else "426 Connection closed; transfer aborted.")

    def _wait(self, data: socket.socket) -> bool:
        """Waits a tick; false once the client ended the data connection."""
        time.sleep(_TICK)
        if _closed_by_peer(data):
            self.server.data_closed.set()
            return False
        return not self.server.stopping.is_set()

    def _retr(self, data: socket.socket, name: str) -> bool:
        content, how = self.server.files[name], self.behaviour.retr
        if how == "endless":
            block = b"z" * (64 << 10)
            while not self.server.stopping.is_set():
                data.sendall(block)
            return False
        sent = 0
        if how in ("trickle", "stall"):
            if how == "stall":
                sent = min(1000, len(content))
                data.sendall(content[:sent])
            while not self.server.release.is_set():
                if not self._wait(data):
                    return False
                if how == "trickle" and sent < len(content) - 1:
                    data.sendall(content[sent:sent + 1])
                    sent += 1
        data.sendall(content[sent:])
        data.shutdown(socket.SHUT_WR)
        # Until the client has it all: it closes its end.
        for _ in range(int(5 / _TICK)):
            if select.select([data], [], [], _TICK)[0] and not data.recv(1):
                break
        return True

    def _stor(self, data: socket.socket, name: str) -> bool:
        received = bytearray()
        data.settimeout(5)
        while chunk := data.recv(64 << 10):
            received += chunk
            self.server.files[name] = bytes(received)
            self.server.storing.set()
            if self.behaviour.stor == "abort" and len(received) >= 64 << 10:
                return False
            if self.behaviour.stor == "stall" and len(received) >= 64 << 10:
                while self._wait(data):
                    pass
                return False
        return True

    def _listing_lines(self, verb: str) -> list[str]:
        files = self.server.files
        if verb == "MLSD":
            if self.behaviour.mlsd_lines is not None:
                return self.behaviour.mlsd_lines
            return ["type=cdir;modify=20240101000000; ."] + [
                f"type=file;size={len(c)};modify=20240101000000;unix.mode=0644; {n}" for n, c in files.items()]
        if verb == "NLST":
            return list(files)
        return [f"-rw-r--r--   1 owner group {len(c):>10} Jan 01 00:00 {n}" for n, c in files.items()]

    def _list(self, data: socket.socket, name: str) -> bool:
        return self._listing(data, "LIST")

    def _listing(self, data: socket.socket, verb: str) -> bool:
        how = self.behaviour.listing
        if how is None:
            text = "".join(line + "\r\n" for line in self._listing_lines(verb))
            data.sendall(text.encode("utf-8", "surrogateescape"))
            return True
        block = b"".join(b"-rw-r--r--   1 owner group 1 Jan 01 00:00 f%08d\r\n" % i
                         for i in range(1 if how == "trickle" else 1000))
        while not self.server.stopping.is_set():
            data.sendall(block)
            if how == "trickle" and not self._wait(data):
                break
        return False

    def _nlst(self, data: socket.socket, name: str) -> bool:
        return self._listing(data, "NLST")

    def _mlsd(self, data: socket.socket, name: str) -> bool:
        return self._listing(data, "MLSD")
