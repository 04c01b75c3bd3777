"""An interactive shell on a peer, whatever carries it (telnet, an ssh channel): login by prompts,
commands ended by the prompt or by the caller's patterns, questions answered, a privilege switch,
and raw commands whose output goes to an observer. The transport feeds what it receives into
`received` and `ended`; the shell writes through the function it was given. Every wait is bounded
by a deadline on the loop's clock."""
from __future__ import annotations

import asyncio
import collections
import re
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from .. import settings
from ..expect import TAIL, Pager, Reader, without_echo
from ..profiles import Profile
from ..status import SessionError, Status

# Text no one asked for is kept for the next command, the newest pieces at most (and no more bytes
# than an answer may hold).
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


class _Wait:
    """A command (or a login step) waiting for the end of its answer: fed on the loop thread as
    text arrives, with no task per read; ended by its reader, its deadline or a quiet period."""

    def __init__(self, shell: Shell, reader: Reader, deadline: float, quiet: float, keep_end: bool,
                 finish: Callable[[bytes], bytes] | None = None, sure: int | None = None,
                 settle: float = 0.0) -> None:
        self.loop = asyncio.get_running_loop()
        self.future: asyncio.Future[bytes] = self.loop.create_future()
        # Given up by the one who waits (cancelled): the shell takes the next command.
        self.future.add_done_callback(lambda _: self.end())
        self.finish = finish
        self.shell, self.reader, self.quiet, self.keep_end = shell, reader, quiet, keep_end
        self.timer = self.loop.call_later(max(deadline - time.monotonic(), 0.0), self._timed_out)
        self.quiet_timer = self.loop.call_later(quiet, self._fell_quiet) if quiet > 0 else None
        # Prompts from index `sure` on are only patterns: text that ends with one may be a piece
        # of output cut by the end of a read. Such an end counts once `settle` seconds pass
        # without more text.
        self.sure = len(reader.prompts) if sure is None else sure
        self.settle = settle
        self.settle_timer: asyncio.TimerHandle | None = None

    @property
    def waiting(self) -> bool:
        return self.shell._pending is self

    def feed(self, text: bytes) -> None:
        try:
            for reply in self.reader.push(text):
                self.shell.send(reply)
        except SessionError as error:
            return self.end(error=error)
        if len(self.reader.buffer) > self.shell.max_answer:
            return self.end(error=SessionError(
                Status.TOO_LARGE, f"the answer passed {self.shell.max_answer} bytes without its end"))
        if self.settle_timer is not None:
            self.settle_timer.cancel()
            self.settle_timer = None
        found = self.reader.find()
        if found is not None and (found[0] < self.sure or self.settle <= 0):
            self.end(self.reader.cut(found, self.keep_end))
            return
        if found is not None:
            self.settle_timer = self.loop.call_later(self.settle, self._settled)
        if self.quiet_timer is not None:
            self.quiet_timer.cancel()
            self.quiet_timer = self.loop.call_later(self.quiet, self._fell_quiet)

    def _settled(self) -> None:
        found = self.reader.find()
        if found is not None:
            self.end(self.reader.cut(found, self.keep_end))

    def _timed_out(self) -> None:
        self.end(error=SessionError(Status.TIMEOUT, "the peer did not answer in time"))

    def _fell_quiet(self) -> None:
        self.end(self.reader.take())

    def end(self, answer: bytes | None = None, error: SessionError | None = None) -> None:
        self.timer.cancel()
        if self.settle_timer is not None:
            self.settle_timer.cancel()
        if self.quiet_timer is not None:
            self.quiet_timer.cancel()
        waiting = self.waiting
        if waiting:
            self.shell._pending = None
        if self.future.done():
            if waiting and self.future.cancelled():
                self.shell._fall_behind(self.reader.buffer)  # given up before its end came
            return
        if error is not None:
            self.future.set_exception(error)
            if error.status in (Status.TIMEOUT, Status.TOO_LARGE):
                # The rest of this answer is still to come: it is nobody's.
                self.shell._fall_behind(self.reader.buffer)
        else:
            self.future.set_result(self.finish(answer or b"") if self.finish else answer or b"")


class _CatchUp:
    """After a command ended without its end (timed out, past its cap, given up), the shell is
    behind: what arrives is the rest of that command's output, until the prompt comes back. Only
    the tail is kept, to find the prompt in."""

    def __init__(self, shell: Shell, start: bytes) -> None:
        self.loop = asyncio.get_running_loop()
        self.shell = shell
        self.reader = Reader(shell._prompts())
        self.sure = 1 if shell.prompt else 0  # the prompt as last seen counts at once
        self.done: asyncio.Future[None] = self.loop.create_future()
        self.settle_timer: asyncio.TimerHandle | None = None
        self.feed(start)

    def feed(self, text: bytes) -> None:
        if self.done.done() or not text:
            return
        buffer = self.reader.buffer
        buffer += text
        if len(buffer) > 2 * TAIL:
            del buffer[:-2 * TAIL]
        if self.settle_timer is not None:
            self.settle_timer.cancel()
            self.settle_timer = None
        found = self.reader.find()
        if found is not None and (found[0] < self.sure or self.shell.profile.prompt_settle <= 0):
            self.caught_up()
        elif found is not None:
            self.settle_timer = self.loop.call_later(self.shell.profile.prompt_settle, self._settled)

    def _settled(self) -> None:
        if self.reader.find() is not None:
            self.caught_up()

    def caught_up(self) -> None:
        if self.settle_timer is not None:
            self.settle_timer.cancel()
        if self.shell._behind is self:
            self.shell._behind = None
        if not self.done.done():
            self.done.set_result(None)


class Shell:
    def __init__(self, profile: Profile, line_end: bytes, write: Callable[[bytes], None],
                 on_text: Callable[[bytes], None] | None = None, max_answer: int = 0) -> None:
        self.profile = profile
        self.line_end = line_end
        self.on_text = on_text
        self._write = write
        # The most one answer (and the text kept for the next) may hold.
        self.max_answer = max_answer or settings.current().max_answer
        # Text no command waited for, while there is no observer for it (or the login runs).
        self._kept: collections.deque[bytes] = collections.deque(maxlen=_KEPT_PIECES)
        self._kept_size = 0
        self._kept_overflow = False
        self._pending: _Wait | None = None
        # Set while the output of a command that ended without its end still comes.
        self._behind: _CatchUp | None = None
        self._open = True
        # Until the login is over, everything that arrives is the login's.
        self.streaming = False
        # The prompt as the peer last sent it: found exactly at the end of an answer even when
        # the output before it does not end its line.
        self.prompt: bytes | None = None

    # The transport's side, on the loop thread.

    def received(self, text: bytes) -> None:
        if not text:
            return
        if self._pending is not None:
            self._pending.feed(text)
            return
        behind = self._behind
        if behind is not None:
            behind.feed(text)
        if self.streaming and self.on_text is not None:
            try:
                self.on_text(text)
            except Exception:  # the library stopping: the text has nowhere to go
                pass
        elif behind is None:
            self._keep(text)

    def _keep(self, text: bytes) -> None:
        if len(self._kept) == self._kept.maxlen:
            self._kept_size -= len(self._kept[0])
        self._kept.append(text)
        self._kept_size += len(text)
        if self._kept_size > self.max_answer:
            # More than an answer may hold: the next wait fails at once instead.
            self._kept.clear()
            self._kept_size = 0
            self._kept_overflow = True

    def ended(self) -> None:
        self._open = False
        if self._pending is not None:
            self._pending.end(error=SessionError(Status.CONNECTION_LOST, "the peer closed the connection"))
        if self._behind is not None:
            self._behind.caught_up()  # the next command finds the connection closed

    def _fall_behind(self, tail: bytes | bytearray) -> None:
        if self._behind is None and self._open:
            self._behind = _CatchUp(self, bytes(tail[-2 * TAIL:]))

    # The commands.

    def send(self, text: bytes) -> None:
        if not self._open:
            raise SessionError(Status.CONNECTION_LOST, "the peer closed the connection")
        self._write(text)

    def send_raw(self, command: bytes) -> None:
        """Writes `command` and the line end; what comes back goes to the observer."""
        self.send(command + self.line_end)

    def _prompts(self) -> list[re.Pattern[bytes]]:
        learned = [re.compile(re.escape(self.prompt) + b"$")] if self.prompt else []
        return learned + self.profile.prompts

    def _wait(self, reader: Reader, deadline: float, quiet: float = 0.0, keep_end: bool = False,
              finish: Callable[[bytes], bytes] | None = None, sure: int | None = None) -> _Wait:
        """Starts waiting for what arrives until it ends with one of the reader's prompts (or
        falls quiet); on the loop thread. A deadline already passed times it out at once."""
        wait = _Wait(self, reader, deadline, quiet, keep_end, finish, sure, self.profile.prompt_settle)
        self._pending = wait
        if self._kept_overflow:
            self._kept_overflow = False
            self._kept.clear()
            self._kept_size = 0
            wait.end(error=SessionError(Status.TOO_LARGE, f"more than {self.max_answer} bytes came unasked"))
        # What came before the command is its start (or, after its end, the next one's).
        while self._kept and wait.waiting:
            text = self._kept.popleft()
            self._kept_size -= len(text)
            wait.feed(text)
        if not self._open and wait.waiting:
            wait.end(error=SessionError(Status.CONNECTION_LOST, "the peer closed the connection"))
        return wait

    async def until(self, reader: Reader, deadline: float, *, quiet: float = 0.0, keep_end: bool = False) -> bytes:
        if deadline <= time.monotonic():
            raise SessionError(Status.TIMEOUT, "the peer did not answer in time")
        wait = self._wait(reader, deadline, quiet, keep_end)
        try:
            return await wait.future
        finally:
            wait.end(error=SessionError(Status.TIMEOUT, "the command was given up"))

    def begin(self, command: Command) -> asyncio.Future[bytes]:
        """Sends the command; the future answers its output, byte-exact, without the echoed line
        and the closing prompt. On the loop thread; cancelling the future gives the command up.
        While the output of a command that ended without its end still comes, the command is sent
        only once the prompt is back, within its own time-out."""
        deadline = time.monotonic() + command.timeout
        if self._behind is not None:
            return asyncio.ensure_future(self._after_catching_up(command, deadline))
        return self._start(command, deadline)

    async def _after_catching_up(self, command: Command, deadline: float) -> bytes:
        behind = self._behind
        if behind is not None:
            try:
                await asyncio.wait_for(asyncio.shield(behind.done), max(deadline - time.monotonic(), 0.0))
            except asyncio.TimeoutError:
                raise SessionError(Status.TIMEOUT, "the shell has not come back to its prompt after a command "
                                                   "that ended without it; this command was not sent") from None
        return await self._start(command, deadline)

    def _start(self, command: Command, deadline: float) -> asyncio.Future[bytes]:
        if deadline <= time.monotonic():
            raise SessionError(Status.TIMEOUT, "no time was left to send the command")
        self.send(command.text + command.line_end)
        questions = [Pager(q.pattern, q.answer + command.line_end, cut=False) for q in command.questions]
        ends = command.end_patterns
        prompts = self._prompts()
        reader = Reader(ends + prompts, questions + self.profile.pagers)
        # The caller's patterns and the prompt as last seen end the command at once.
        sure = len(ends) + (1 if self.prompt else 0)

        def finish(answer: bytes) -> bytes:
            if reader.matched >= len(ends):
                self._learn(reader)
            return without_echo(answer, command.text)

        return self._wait(reader, deadline, command.quiet, command.keep_end, finish, sure).future

    async def run(self, command: Command) -> bytes:
        return await self.begin(command)

    def _learn(self, reader: Reader) -> None:
        self.prompt = reader.prompt.rstrip(b" \t") or None

    async def wait_for_prompt(self, deadline: float) -> None:
        reader = Reader(self.profile.prompts)
        await self.until(reader, deadline)
        self._learn(reader)

    async def login(self, user: str | None, password: str | None, deadline: float) -> set[str]:
        """Answers the login and password prompts until the shell's prompt comes; answers which
        of "user" and "password" were asked."""
        p = self.profile
        kinds = ["shell"] * len(p.prompts) + ["user"] * len(p.login_prompts) + ["password"] * len(p.password_prompts)
        answered: set[str] = set()
        for _ in range(4):
            reader = Reader(p.prompts + p.login_prompts + p.password_prompts)
            await self.until(reader, deadline)
            kind = kinds[reader.matched]
            if kind == "shell":
                self._learn(reader)
                return answered
            # Asked again for what was given: refused.
            value = user if kind == "user" else password
            if value is None or kind in answered:
                raise SessionError(Status.AUTHENTICATION_FAILED, "the peer refused the login")
            self.send(_typed(value) + self.line_end)
            answered.add(kind)
        raise SessionError(Status.AUTHENTICATION_FAILED, "the login did not end at a prompt")

    async def switch_user(self, user: str, password: str, deadline: float) -> None:
        """The profile's privilege-switch command, for `user` when given, its password answered."""
        p = self.profile
        command = p.privilege_command + (b" " + _typed(user) if user else b"")
        self.send(command + self.line_end)
        reader = Reader([p.privilege_password_prompt] + p.prompts)
        output = await self.until(reader, deadline)
        if reader.matched == 0:
            self.send(_typed(password) + self.line_end)
            reader = Reader(p.prompts)
            output = await self.until(reader, deadline)
        if p.privilege_failure.search(output):
            raise SessionError(Status.AUTHENTICATION_FAILED, "the privilege switch was refused")
        self._learn(reader)  # the switched shell's prompt


def _typed(value: str) -> bytes:
    """A login value as the host gave it: bytes that are not UTF-8 came in as surrogates."""
    return value.encode("utf-8", "surrogateescape")
