"""An MML session on the module's loop: a line-oriented management protocol over TCP. Login by the
profile's login command, commands ended by the end-of-answer marker, logout at the end."""
from __future__ import annotations

import asyncio
import re
import time

from .profiles import Profile
from .status import SessionError, Status
from .net import open_stream

_RETCODE = re.compile(rb"RETCODE = (\d+)")


class MmlSession:
    def __init__(self, profile: Profile) -> None:
        self.profile = profile
        self._reader: asyncio.StreamReader | None = None
        self._writer: asyncio.StreamWriter | None = None
        self._user = ""

    async def connect(self, host: str, port: int, timeout: float) -> None:
        self._reader, self._writer = await open_stream(host, port, timeout)

    async def run(self, command: bytes, timeout: float) -> bytes:
        """The answer block of `command`, byte-exact, through the end-of-answer line."""
        if not self._writer:
            raise SessionError(Status.NOT_CONNECTED, "not connected")
        p = self.profile
        text = command.strip()
        if not text.endswith(p.mml_terminator):
            text += p.mml_terminator
        self._writer.write(text + p.line_end)
        try:
            return await asyncio.wait_for(self._reader.readuntil(p.mml_end_of_answer + b"\r\n"), timeout)
        except asyncio.TimeoutError:
            raise SessionError(Status.TIMEOUT, "the peer did not end its answer in time") from None
        except asyncio.IncompleteReadError:
            raise SessionError(Status.CONNECTION_LOST, "the peer closed the connection") from None
        except asyncio.LimitOverrunError:
            raise SessionError(Status.REMOTE_ERROR, "an answer longer than 16 MiB") from None

    async def login(self, user: str | None, password: str | None, timeout: float) -> None:
        if user is None or password is None:
            raise SessionError(Status.AUTHENTICATION_FAILED, "MML needs a user name and a password")
        self._user = user
        answer = await self.run(self.profile.mml_login.format(user=user, password=password).encode(), timeout)
        code = _RETCODE.search(answer)
        if not code or code.group(1) != b"0":
            raise SessionError(Status.AUTHENTICATION_FAILED, "the peer refused the login")

    async def close(self, timeout: float = 2.0) -> None:
        if not self._writer:
            return
        try:
            if self._user:
                await self.run(self.profile.mml_logout.format(user=self._user).encode(), timeout)
        except SessionError:
            pass
        self._writer.close()
        try:
            await asyncio.wait_for(self._writer.wait_closed(), timeout)
        except (asyncio.TimeoutError, OSError):
            pass
        self._writer = None
