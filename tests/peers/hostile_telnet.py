"""A telnet peer that misbehaves on purpose, for the tests of the module's shells: it logs in
like a device ("login: ", "Password: ", then the prompt "host$ ") and runs line commands, some of
them hostile. It serves on loopback, on a thread of its own, so that a test can drive the module
synchronously; `stop` ends it and every connection.

Commands (one per line, handled in order, each echoed first, as a terminal does):
    echo WORD         WORD, then the prompt
    late SECONDS WORD WORD and the prompt after SECONDS (the next line waits, as in a shell)
    hang              nothing until a line of Ctrl-C alone, then the prompt
    flood BYTES       that many bytes of lines and the prompt; 0: lines without end, never a prompt
    su ...            asks for a password: the root password given switches, anything else fails
    sb-flood          an IAC SB that is never closed: bytes without end, never a prompt
anything else answers "output of <line>" and the prompt. Login accepts USER with the password
given (bytes); `passwords` holds every password line received, byte-exact.
"""
from __future__ import annotations

import asyncio
import threading
from collections.abc import Awaitable, Callable
from typing import Any

IAC, SB = 255, 250
PROMPT = b"host$ "
USER, PASSWORD = b"admin", b"right"
_LINE = b"x" * 78 + b"\r\n"


class Serving:
    """A server on loopback, on a thread and loop of its own: by default a TCP one whose every
    connection `serve` runs; `listen` may start another kind."""

    def __init__(self, serve: Callable[[asyncio.StreamReader, asyncio.StreamWriter], Awaitable[None]] | None = None
                 ) -> None:
        self._serve = serve
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="hostile-peer", daemon=True)
        self._tasks: set[asyncio.Task] = set()
        self._server: Any = None
        self.port = 0

    def start(self) -> int:
        self._thread.start()
        self.port = asyncio.run_coroutine_threadsafe(self.listen(), self._loop).result(10)
        return self.port

    def track(self, task: asyncio.Task) -> None:
        """A task of a connection, cancelled at `stop`."""
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def listen(self) -> int:
        async def connected(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            self.track(asyncio.current_task())
            try:
                await self._serve(reader, writer)
            except (ConnectionError, asyncio.CancelledError, asyncio.IncompleteReadError):
                pass
            finally:
                writer.close()

        self._server = await asyncio.start_server(connected, "127.0.0.1", 0)
        return self._server.sockets[0].getsockname()[1]

    async def closing(self) -> None:
        """What else `stop` ends, before the connections' tasks are cancelled."""

    def stop(self) -> None:
        async def close() -> None:
            self._server.close()
            await self.closing()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)
            await self._server.wait_closed()

        if self._thread.is_alive():
            asyncio.run_coroutine_threadsafe(close(), self._loop).result(5)
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)
        self._loop.close()

    def __enter__(self) -> Serving:
        self.start()
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()


class HostileTelnet(Serving):
    def __init__(self, password: bytes = PASSWORD, root_password: bytes = PASSWORD) -> None:
        super().__init__(self._session)
        self.password, self.root_password = password, root_password
        self.passwords: list[bytes] = []
        # Bytes written by the floods, over every connection.
        self.flooded = 0

    async def _session(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        pending = bytearray()

        async def line() -> bytes:
            while b"\n" not in pending:
                data = await reader.read(4096)
                if not data:
                    raise ConnectionError
                # The client negotiates nothing unasked: the only sequence it sends is a doubled 255.
                pending.extend(data.replace(b"\xff\xff", b"\xff"))
            end = pending.index(b"\n")
            text = bytes(pending[:end]).rstrip(b"\r\x00")
            del pending[:end + 1]
            return text

        writer.write(b"login: ")
        while True:
            user = await line()
            writer.write(b"Password: ")
            password = await line()
            self.passwords.append(password)
            if (user, password) == (USER, self.password):
                break
            writer.write(b"\r\nLogin incorrect\r\nlogin: ")
        writer.write(b"\r\n" + PROMPT)
        while True:
            command = await line()
            writer.write(command + b"\r\n")
            words = command.split()
            verb = words[0] if words else b""
            if verb == b"echo":
                writer.write(b" ".join(words[1:]) + b"\r\n")
            elif verb == b"late":
                await writer.drain()
                await asyncio.sleep(float(words[1]))
                writer.write(b" ".join(words[2:]) + b"\r\n")
            elif verb == b"flood":
                await self._flood(writer, int(words[1]))
            elif verb == b"hang":
                while await line() != b"\x03":
                    pass
                writer.write(b"^C\r\n")
            elif verb == b"su":
                writer.write(b"Password: ")
                password = await line()
                self.passwords.append(password)
                writer.write(b"\r\n" if password == self.root_password else b"\r\nsu: Authentication failure\r\n")
            elif verb == b"sb-flood":
                writer.write(bytes((IAC, SB)))
                await self._flood(writer, 0)
            else:
                writer.write(b"output of " + command + b"\r\n")
            writer.write(PROMPT)
            await writer.drain()

    async def _flood(self, writer: asyncio.StreamWriter, size: int) -> None:
        chunk = _LINE * 840  # about 64 KiB
        left = size
        while size == 0 or left > 0:
            piece = chunk if size == 0 else chunk[:left]
            writer.write(piece)
            self.flooded += len(piece)
            left -= len(piece)
            await writer.drain()
            # drain() returns at once while the client keeps up: the other connections get their turn.
            await asyncio.sleep(0)
