"""An ftp server that logs a client in and then never answers a command (QUIT aside): every wait of
the client's for an answer runs out. Loopback only, port 0; `with QuietFtpServer() as server:`
starts it in a thread of its own and stops it, with its connections, on leaving.

Run alone (`python3 hostile_quiet_ftp.py`) it prints its port and serves until interrupted."""
from __future__ import annotations

import selectors
import socket
import threading
from types import TracebackType

# What one connection may send before it is dropped: the server holds no more than this.
MAX_PENDING = 4096
# The answers that let a client log in; everything else after the login is left unanswered.
_LOGIN_ANSWERS = {
    b"USER": b"331 password please\r\n",
    b"PASS": b"230 logged in\r\n",
    b"TYPE": b"200 type set\r\n",
}


class QuietFtpServer:
    def __init__(self) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.setblocking(False)
        self.port: int = self._listener.getsockname()[1]
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._pending: dict[socket.socket, bytes] = {}
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="quiet-ftp", daemon=True)
        # Commands that went unanswered, for the test to see the client asked.
        self.unanswered: list[bytes] = []

    def __enter__(self) -> QuietFtpServer:
        self._thread.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.stop()

    def stop(self) -> None:
        self._stopping.set()
        if self._thread.is_alive():
            self._thread.join(10)
        for connection in list(self._pending):
            self._drop(connection)
        self._selector.close()
        self._listener.close()

    def _serve(self) -> None:
        while not self._stopping.is_set():
            for key, _ in self._selector.select(0.1):
                if key.fileobj is self._listener:
                    self._accept()
                else:
                    self._read(key.fileobj)  # type: ignore[arg-type]

    def _accept(self) -> None:
        try:
            connection, _ = self._listener.accept()
        except BlockingIOError:
            return
        connection.setblocking(False)
        self._pending[connection] = b""
        self._selector.register(connection, selectors.EVENT_READ)
        self._send(connection, b"220 ready\r\n")

    def _read(self, connection: socket.socket) -> None:
        try:
            chunk = connection.recv(MAX_PENDING)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._drop(connection)
            return
        pending = self._pending[connection] + chunk
        *lines, pending = pending.split(b"\n")
        if len(pending) > MAX_PENDING:
            self._drop(connection)
            return
        self._pending[connection] = pending
        for line in lines:
            verb = line.strip().split(b" ", 1)[0].upper()
            if verb == b"QUIT":
                self._send(connection, b"221 bye\r\n")
                self._drop(connection)
                return
            answer = _LOGIN_ANSWERS.get(verb)
            if answer:
                self._send(connection, answer)
            elif len(self.unanswered) < 100:
                self.unanswered.append(line.strip())

    def _send(self, connection: socket.socket, data: bytes) -> None:
        try:
            connection.sendall(data)  # short answers: the buffer takes them at once
        except OSError:
            self._drop(connection)

    def _drop(self, connection: socket.socket) -> None:
        if self._pending.pop(connection, None) is None:
            return
        try:
            self._selector.unregister(connection)
        except (KeyError, ValueError):
            pass
        connection.close()


if __name__ == "__main__":
    with QuietFtpServer() as server:
        print(f"port={server.port}", flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
