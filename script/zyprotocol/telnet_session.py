"""A telnet session on the module's loop: connect, log in by prompts, run commands ended by the
prompt. Every step is bounded by its time-out."""
from __future__ import annotations

import asyncio
import socket
import time
from collections.abc import Callable

from .expect import Reader, without_echo
from .profiles import Profile
from .status import SessionError, Status
from .telnet import TelnetCodec, escape


class TelnetSession:
    """`on_text`, when given, receives what arrives while no command waits for it (the output of
    raw commands), on the loop thread, as it arrives."""

    def __init__(self, profile: Profile, on_text: Callable[[bytes], None] | None = None) -> None:
        self.profile = profile
        self.on_text = on_text
        self._codec = TelnetCodec()
        self._reader: asyncio.StreamReader | None = None
        self._writer: asyncio.StreamWriter | None = None
        # One task reads the connection; a command (or the login) takes what arrives meanwhile.
        self._incoming: asyncio.Queue[bytes | None] = asyncio.Queue()
        self._waiting = 0
        self._pump: asyncio.Task[None] | None = None

    async def connect(self, host: str, port: int, timeout: float) -> None:
        try:
            self._reader, self._writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        except asyncio.TimeoutError:
            raise SessionError(Status.TIMEOUT, f"no connection to {host}:{port} within {timeout:g} s") from None
        except ConnectionRefusedError:
            raise SessionError(Status.CONNECTION_REFUSED, f"{host}:{port} refused the connection") from None
        except OSError as error:
            raise SessionError(Status.NOT_CONNECTED, f"{host}:{port}: {error.strerror}") from None
        sock = self._writer.get_extra_info("socket")
        if sock is not None:
            # Without these, delayed acknowledgements put 40 ms into about one round trip in ten.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._quick_ack()
        self._pump = asyncio.get_running_loop().create_task(self._read_all())

    async def _read_all(self) -> None:
        try:
            while True:
                data = await self._reader.read(65536)
                if not data:
                    break
                self._quick_ack()
                text, reply = self._codec.feed(data)
                if reply:
                    self._writer.write(reply)
                if not text:
                    continue
                if self._waiting or self.on_text is None:
                    self._keep(text)
                else:
                    try:
                        self.on_text(text)
                    except Exception:  # the library stopping: the text has nowhere to go
                        pass
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            self._incoming.put_nowait(None)  # the end of the connection

    def _keep(self, text: bytes) -> None:
        # Text no one asked for is kept for the next command, the newest 1,024 pieces at most.
        if self._incoming.qsize() >= 1024:
            self._incoming.get_nowait()
        self._incoming.put_nowait(text)

    def _quick_ack(self) -> None:
        sock = self._writer.get_extra_info("socket") if self._writer else None
        if sock is not None and hasattr(socket, "TCP_QUICKACK"):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)

    def _send(self, text: bytes) -> None:
        if not self._writer:
            raise SessionError(Status.NOT_CONNECTED, "not connected")
        self._writer.write(escape(text))

    async def _read(self, deadline: float) -> bytes:
        """The next session text; bounded by `deadline`."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise SessionError(Status.TIMEOUT, "the peer did not answer in time")
        try:
            text = await asyncio.wait_for(self._incoming.get(), remaining)
        except asyncio.TimeoutError:
            raise SessionError(Status.TIMEOUT, "the peer did not answer in time") from None
        if text is None:
            self._incoming.put_nowait(None)  # for whoever reads next
            raise SessionError(Status.CONNECTION_LOST, "the peer closed the connection")
        return text

    async def _until(self, reader: Reader, deadline: float) -> bytes:
        self._waiting += 1
        try:
            while True:
                answer = reader.answer()
                if answer is not None:
                    return answer
                for reply in reader.push(await self._read(deadline)):
                    self._send(reply)
        finally:
            self._waiting -= 1

    def send_raw(self, command: bytes) -> None:
        """Writes `command` and its line end; what comes back goes to `on_text`."""
        self._send(command + self.profile.line_end)

    async def login(self, user: str | None, password: str | None, timeout: float) -> None:
        """Answers the login and password prompts until the shell's prompt comes."""
        p = self.profile
        deadline = time.monotonic() + timeout
        kinds = ["shell"] * len(p.prompts) + ["user"] * len(p.login_prompts) + ["password"] * len(p.password_prompts)
        answered: set[str] = set()
        for _ in range(4):
            reader = Reader(p.prompts + p.login_prompts + p.password_prompts)
            await self._until(reader, deadline)
            kind = kinds[reader.matched]
            if kind == "shell":
                return
            # Asked again for what was given: refused.
            value = user if kind == "user" else password
            if value is None or kind in answered:
                raise SessionError(Status.AUTHENTICATION_FAILED, "the peer refused the login")
            self._send(value.encode() + p.line_end)
            answered.add(kind)
        raise SessionError(Status.AUTHENTICATION_FAILED, "the login did not end at a prompt")

    async def run(self, command: bytes, timeout: float) -> bytes:
        """The command's output, byte-exact, without the echoed line and the closing prompt."""
        deadline = time.monotonic() + timeout
        self._send(command + self.profile.line_end)
        output = await self._until(Reader(self.profile.prompts, self.profile.pagers), deadline)
        return without_echo(output, command)

    async def close(self) -> None:
        if self._pump:
            self._pump.cancel()
            await asyncio.gather(self._pump, return_exceptions=True)
            self._pump = None
        if self._writer:
            self._writer.close()
            try:
                await asyncio.wait_for(self._writer.wait_closed(), 2)
            except (asyncio.TimeoutError, OSError):
                pass
            self._writer = None

