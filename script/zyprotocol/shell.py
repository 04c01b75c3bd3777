"""An interactive shell on a peer, whatever carries it (telnet, an ssh channel): login by prompts,
commands ended by the prompt or by the caller's patterns, questions answered, a privilege switch,
and raw commands whose output goes to an observer. The transport feeds what it receives into
`received` and `ended`; the shell writes through the function it was given. Every wait is bounded
by a deadline on the loop's clock."""
from __future__ import annotations

import asyncio
import re
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from .expect import Pager, Reader, without_echo
from .profiles import Profile
from .status import SessionError, Status

# Text no one asked for is kept for the next command, the newest pieces at most.
_KEPT_PIECES = 1024


@dataclass(frozen=True)
class Command:
    """One command and how its answer ends."""

    text: bytes
    line_end: bytes
    timeout: float
    # More patterns that end the answer, besides the profile's prompts.
    end_patterns: list[re.Pattern[bytes]] = field(default_factory=list)
    # Interactive questions and their answers (sent with the line end); they stay in the answer.
    questions: list[Pager] = field(default_factory=list)
    # Seconds without new text after which the answer is what came so far; 0: none.
    quiet: float = 0.0
    # The answer keeps the closing prompt or end pattern.
    keep_end: bool = False


class Shell:
    def __init__(self, profile: Profile, line_end: bytes, write: Callable[[bytes], None],
                 on_text: Callable[[bytes], None] | None = None) -> None:
        self.profile = profile
        self.line_end = line_end
        self.on_text = on_text
        self._write = write
        self._incoming: asyncio.Queue[bytes | None] = asyncio.Queue()
        self._waiting = 0
        self._open = True
        # Until the login is over, everything that arrives is the login's.
        self.streaming = False
        # The prompt as the peer last sent it: found exactly at the end of an answer even when
        # the output before it does not end its line.
        self.prompt: bytes | None = None

    # The transport's side.

    def received(self, text: bytes) -> None:
        if not text:
            return
        if self._waiting or self.on_text is None or not self.streaming:
            if self._incoming.qsize() >= _KEPT_PIECES:
                self._incoming.get_nowait()
            self._incoming.put_nowait(text)
            return
        try:
            self.on_text(text)
        except Exception:  # the library stopping: the text has nowhere to go
            pass

    def ended(self) -> None:
        self._open = False
        self._incoming.put_nowait(None)

    # The commands.

    def send(self, text: bytes) -> None:
        if not self._open:
            raise SessionError(Status.CONNECTION_LOST, "the peer closed the connection")
        self._write(text)

    def send_raw(self, command: bytes) -> None:
        """Writes `command` and the line end; what comes back goes to the observer."""
        self.send(command + self.line_end)

    async def _read(self, deadline: float, quiet: float = 0.0) -> bytes | None:
        """The next text; None after `quiet` seconds without any."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise SessionError(Status.TIMEOUT, "the peer did not answer in time")
        wait = min(remaining, quiet) if quiet > 0 else remaining
        try:
            text = await asyncio.wait_for(self._incoming.get(), wait)
        except asyncio.TimeoutError:
            if quiet > 0 and wait < remaining:
                return None
            raise SessionError(Status.TIMEOUT, "the peer did not answer in time") from None
        if text is None:
            self._incoming.put_nowait(None)  # for whoever reads next
            raise SessionError(Status.CONNECTION_LOST, "the peer closed the connection")
        return text

    def _prompts(self) -> list[re.Pattern[bytes]]:
        learned = [re.compile(re.escape(self.prompt) + b"$")] if self.prompt else []
        return learned + self.profile.prompts

    async def until(self, reader: Reader, deadline: float, *, quiet: float = 0.0, keep_end: bool = False) -> bytes:
        """What arrives until it ends with one of the reader's prompts (or falls quiet)."""
        self._waiting += 1
        try:
            while True:
                answer = reader.answer(keep_end)
                if answer is not None:
                    return answer
                text = await self._read(deadline, quiet)
                if text is None:
                    return reader.take()
                for reply in reader.push(text):
                    self.send(reply)
        finally:
            self._waiting -= 1

    async def run(self, command: Command) -> bytes:
        """The command's output, byte-exact, without the echoed line and the closing prompt."""
        deadline = time.monotonic() + command.timeout
        self.send(command.text + command.line_end)
        questions = [Pager(q.pattern, q.answer + command.line_end, cut=False) for q in command.questions]
        ends = command.end_patterns
        reader = Reader(ends + self._prompts(), questions + self.profile.pagers)
        output = await self.until(reader, deadline, quiet=command.quiet, keep_end=command.keep_end)
        if reader.matched >= len(ends):
            self._learn(reader)
        return without_echo(output, command.text)

    def _learn(self, reader: Reader) -> None:
        self.prompt = reader.prompt.rstrip(b" \t") or None

    async def wait_for_prompt(self, deadline: float) -> None:
        reader = Reader(self.profile.prompts)
        await self.until(reader, deadline)
        self._learn(reader)

    async def login(self, user: str | None, password: str | None, deadline: float) -> None:
        """Answers the login and password prompts until the shell's prompt comes."""
        p = self.profile
        kinds = ["shell"] * len(p.prompts) + ["user"] * len(p.login_prompts) + ["password"] * len(p.password_prompts)
        answered: set[str] = set()
        for _ in range(4):
            reader = Reader(p.prompts + p.login_prompts + p.password_prompts)
            await self.until(reader, deadline)
            kind = kinds[reader.matched]
            if kind == "shell":
                self._learn(reader)
                return
            # Asked again for what was given: refused.
            value = user if kind == "user" else password
            if value is None or kind in answered:
                raise SessionError(Status.AUTHENTICATION_FAILED, "the peer refused the login")
            self.send(value.encode() + self.line_end)
            answered.add(kind)
        raise SessionError(Status.AUTHENTICATION_FAILED, "the login did not end at a prompt")

    async def switch_user(self, user: str, password: str, deadline: float) -> None:
        """The profile's privilege-switch command, for `user` when given, its password answered."""
        p = self.profile
        command = p.privilege_command + (b" " + user.encode() if user else b"")
        self.send(command + self.line_end)
        reader = Reader([p.privilege_password_prompt] + p.prompts)
        output = await self.until(reader, deadline)
        if reader.matched == 0:
            self.send(password.encode() + self.line_end)
            reader = Reader(p.prompts)
            output = await self.until(reader, deadline)
        if p.privilege_failure.search(output):
            raise SessionError(Status.AUTHENTICATION_FAILED, "the privilege switch was refused")
        self._learn(reader)  # the switched shell's prompt
