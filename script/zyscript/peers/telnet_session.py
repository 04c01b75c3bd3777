"""A telnet session on the module's loop: connect, log in by prompts, run commands ended by the
prompt. Every step is bounded by its time-out."""
from __future__ import annotations

import asyncio
import time
from collections.abc import Callable
from typing import Any

from ..profiles import Profile
from ..request import Request
from ..settings import current as current_settings
from ..status import SessionError, Status
from .net import open_stream, quick_ack
from .peer import IO_LOOP, opened
from .shell import Command, Shell
from .ssh_session import SshSession
from .telnet import TelnetCodec, escape


class TelnetSession:
    """`on_text`, when given, receives what arrives while no command waits for it (the output of
    raw commands), on the loop thread, as it arrives."""
    has_shell, file_commands, listings, mml_commands = True, False, False, False
    loop = IO_LOOP

    def __init__(self, profile: Profile, on_text: Callable[[bytes], None] | None = None) -> None:
        self.profile = profile
        self._codec = TelnetCodec()
        self._reader: asyncio.StreamReader | None = None
        self._writer: asyncio.StreamWriter | None = None
        self.shell = Shell(profile, profile.line_end, self._write, on_text)
        self._pump: asyncio.Task[None] | None = None
        self._carrier: Any = None

    @property
    def on_text(self) -> Callable[[bytes], None] | None:
        return self.shell.on_text

    @on_text.setter
    def on_text(self, observer: Callable[[bytes], None] | None) -> None:
        self.shell.on_text = observer

    def _write(self, text: bytes) -> None:
        if not self._writer:
            raise SessionError(Status.NOT_CONNECTED, "not connected")
        self._writer.write(escape(text))

    async def open(self, request: Request, deadline: float) -> None:
        """The logged-in shell at the end of the request's route. Leading ssh hops are tunnels;
        the first telnet hop (or the telnet target) is reached through them, and every host after
        it by a command typed in the shell before it."""
        profile, route = self.profile, request.route
        split = next((i for i, hop in enumerate(route) if hop.protocol == "telnet"), len(route))
        tunnels, typed = route[:split], route[split:] + [request.target]
        first = typed[0]
        if tunnels:
            async with opened(SshSession(profile)) as carrier:
                await carrier.connect_through(tunnels, current_settings(), request.login_order, deadline)
                self.attach(*await carrier.forward(first.host, first.port, deadline), carrier)
        else:
            await self.connect(first.host, first.port, profile.connect_timeout)
        await self.shell.login(first.user, first.password, deadline)
        for host in typed[1:]:
            template = profile.hop_telnet_command if host.protocol == "telnet" else profile.hop_ssh_command
            self.shell.send(template.format(host=host.host, port=host.port, user=host.user or "").encode()
                            + self.shell.line_end)
            asked = await self.shell.login(host.user, host.password, deadline)
            # Back at the hop's prompt with the password never asked for: the host was not reached.
            if host.password and "password" not in asked:
                raise SessionError(Status.REMOTE_ERROR, f"{host.host}:{host.port} was not reached from the hop")

    async def connect(self, host: str, port: int, timeout: float) -> None:
        self.attach(*await open_stream(host, port, timeout))

    def attach(self, reader: Any, writer: Any, carrier: Any = None) -> None:
        """Runs over a stream already open: a TCP connection, or a channel forwarded by the ssh
        `carrier`, which is closed with the session."""
        self._reader, self._writer, self._carrier = reader, writer, carrier
        self._pump = asyncio.get_running_loop().create_task(self._read_all())

    async def _read_all(self) -> None:
        sock = self._writer.get_extra_info("socket")
        try:
            while True:
                data = await self._reader.read(65536)
                if not data:
                    break
                quick_ack(sock)
                text, reply = self._codec.feed(data)
                if reply:
                    self._writer.write(reply)
                self.shell.received(text)
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            self.shell.ended()

    def send_raw(self, command: bytes) -> None:
        self.shell.send_raw(command)

    async def login(self, user: str | None, password: str | None, timeout: float) -> None:
        await self.shell.login(user, password, time.monotonic() + timeout)

    async def run(self, command: bytes | Command, timeout: float = 0.0) -> bytes:
        if isinstance(command, bytes):
            command = Command(command, self.profile.line_end, timeout)
        return await self.shell.run(command)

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
        if self._carrier is not None:
            await self._carrier.close()
            self._carrier = None
