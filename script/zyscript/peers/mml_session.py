"""An MML session on the module's loop: a line-oriented management protocol over TCP. Login by the
profile's login command, commands ended by the end-of-answer marker, logout at the end."""
from __future__ import annotations

import asyncio
import re
import time
from collections.abc import Callable

from .. import settings
from ..profiles import Profile
from ..request import Request
from ..status import SessionError, Status
from .net import open_stream
from .peer import IO_LOOP

_RETCODE = re.compile(rb"RETCODE = (\d+)")


class MmlSession:
    has_shell, file_commands, listings, mml_commands = False, False, False, True
    loop = IO_LOOP

    def __init__(self, profile: Profile, on_text: Callable[[bytes], None] | None = None, max_answer: int = 0) -> None:
        # `on_text` is for shells: what arrives outside a command starts the next answer here.
        self.profile = profile
        self.max_answer = max_answer or settings.current().max_answer
        self._reader: asyncio.StreamReader | None = None
        self._writer: asyncio.StreamWriter | None = None
        self._user = ""
        # Received and not yet taken as an answer: the start of the next one.
        self._received = bytearray()
        # Answers still to come for commands that ended without theirs (timed out, past the cap,
        # given up): skipped before the next command is sent.
        self._owed = 0

    async def open(self, request: Request, deadline: float) -> None:
        target = request.target
        await self.connect(target.host, target.port, self.profile.connect_timeout)
        await self.login(target.user, target.password, max(deadline - time.monotonic(), 0.001))

    async def connect(self, host: str, port: int, timeout: float) -> None:
        self._reader, self._writer = await open_stream(host, port, timeout)

    async def run(self, command: bytes, timeout: float) -> bytes:
        """The answer block of `command`, byte-exact, through the end-of-answer line."""
        if not self._writer:
            raise SessionError(Status.NOT_CONNECTED, "not connected")
        deadline = time.monotonic() + timeout
        p = self.profile
        while self._owed:
            try:
                await self._answer(deadline, keep=False)
            except SessionError as error:
                if error.status != Status.TIMEOUT:
                    raise
                raise SessionError(Status.TIMEOUT, "the peer has not yet ended the answer of a command that "
                                                   "ended without it; this command was not sent") from None
            self._owed -= 1
        text = command.strip()
        if not text.endswith(p.mml_terminator):
            text += p.mml_terminator
        self._writer.write(text + p.line_end)
        # Owed until it is read whole: a time-out, the cap or the caller giving up leave it owed.
        self._owed += 1
        answer = await self._answer(deadline, keep=True)
        self._owed -= 1
        return answer

    async def _answer(self, deadline: float, keep: bool) -> bytes:
        """Reads through the next end-of-answer line and answers what came before it with it;
        without `keep` only the marker's length of it is held meanwhile."""
        end = self.profile.mml_end_of_answer + b"\r\n"
        received = self._received
        scanned = 0
        while True:
            found = received.find(end, max(0, scanned - len(end) + 1))
            if found >= 0:
                found += len(end)
                answer = bytes(received[:found]) if keep else b""
                del received[:found]
                return answer
            if not keep or len(received) > self.max_answer:
                # What cannot hold the start of the marker is dropped.
                del received[:max(0, len(received) - len(end) + 1)]
                if keep:
                    raise SessionError(Status.TOO_LARGE, f"the answer passed {self.max_answer} bytes without its end")
            scanned = len(received)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise SessionError(Status.TIMEOUT, "the peer did not end its answer in time")
            try:
                data = await asyncio.wait_for(self._reader.read(1 << 16), remaining)
            except asyncio.TimeoutError:
                raise SessionError(Status.TIMEOUT, "the peer did not end its answer in time") from None
            except OSError:
                data = b""
            if not data:
                raise SessionError(Status.CONNECTION_LOST, "the peer closed the connection")
            received += data

    async def login(self, user: str | None, password: str | None, timeout: float) -> None:
        if user is None or password is None:
            raise SessionError(Status.AUTHENTICATION_FAILED, "MML needs a user name and a password")
        self._user = user
        login = self.profile.mml_login.format(user=user, password=password)
        # Bytes that are not UTF-8 came in as surrogates: they go out as they came.
        answer = await self.run(login.encode("utf-8", "surrogateescape"), timeout)
        code = _RETCODE.search(answer)
        if not code or code.group(1) != b"0":
            raise SessionError(Status.AUTHENTICATION_FAILED, "the peer refused the login")

    async def close(self, timeout: float = 2.0) -> None:
        if not self._writer:
            return
        try:
            if self._user:
                logout = self.profile.mml_logout.format(user=self._user)
                await self.run(logout.encode("utf-8", "surrogateescape"), timeout)
        except SessionError:
            pass
        self._writer.close()
        try:
            await asyncio.wait_for(self._writer.wait_closed(), timeout)
        except (asyncio.TimeoutError, OSError):
            pass
        self._writer = None
