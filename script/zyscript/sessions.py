"""The sessions behind the script contract: arguments in, statuses and answers out. All I/O runs
on the module's event-loop threads (the shells' and the bulk one, made at their first session);
host threads wait for them with a bound."""
from __future__ import annotations

import asyncio
import re
import threading
import time
from dataclasses import dataclass, field, fields
from typing import Any

from . import files
from .expect import Pager
from .loop import LoopThread
from .peers import peer_class
from .peers.peer import IO_LOOP, Peer, opened
from .peers.shell import Command
from .peers.ssh_session import load_library
from .request import Request
from .status import SessionError, Status

# What the library passes as the line end when the host gave none: the profile's then.
_DEFAULT_LINE_END = b"\r\n"

_loops: dict[str, LoopThread] = {}
_loop_lock = threading.Lock()
# Peers logged in and not yet destroyed: closed at shut-down, before the loop ends.
_live: set[Peer] = set()


def _loop_named(name: str) -> LoopThread:
    with _loop_lock:
        loop = _loops.get(name)
        if loop is None or not loop.running:
            loop = _loops[name] = LoopThread(name)
        return loop


def _io_loop() -> LoopThread:
    return _loop_named(IO_LOOP)


@dataclass(repr=False)
class Session(Request):
    """The host's handle: its request, and the peer logged in to for it."""
    handle: int | None = None
    peer: Peer | None = None
    lock: threading.Lock = field(default_factory=threading.Lock)  # one command at a time

    @classmethod
    def of(cls, request: Request) -> Session:
        return cls(**{f.name: getattr(request, f.name) for f in fields(Request)})


def _observer(session: Session):
    """Pushes text that arrives outside a command to the library, for RecvCmdMsg."""
    def push(text: bytes) -> None:
        if session.handle is not None:
            import ZYProtocol  # the library's own module, there only inside the library
            ZYProtocol.notify(session.handle, 2, text)
    return push


def _login_bound(session: Session) -> float:
    """Up to the first prompt, the connect time-out for every host on the way; a command's for
    every privilege switch."""
    p = session.profile
    return (len(session.route) + 1) * p.connect_timeout + len(session.switches) * p.command_timeout


def login(session: Session) -> None:
    bound = _login_bound(session)
    kind = peer_class(session.protocol, [hop.protocol for hop in session.route])

    async def connect_and_log_in() -> None:
        deadline = time.monotonic() + bound
        async with opened(kind(session.profile, _observer(session))) as peer:
            await peer.open(session, deadline)
            for user, password in session.switches:  # only a shell session has them
                await peer.shell.switch_user(user, password, deadline)
        if peer.has_shell:
            peer.shell.streaming = True  # from now on, text no command waits for is the host's
        session.peer = peer
        _live.add(peer)

    if session.protocol in ("ssh", "sftp") or any(hop.protocol == "ssh" for hop in session.route):
        # Imported here, on the host's thread: not on the loop, where it would stall every other
        # session, and not within the login's time.
        load_library()
    with session.lock:
        if session.peer is None:
            _loop_named(kind.loop).call(connect_and_log_in(), bound + 1)


def _logged_in(session: Session) -> Peer:
    """The session's peer; under the session's lock."""
    if session.peer is None:
        raise SessionError(Status.NOT_CONNECTED, "the session is not logged in")
    return session.peer


def send_raw(session: Session, command: bytes) -> None:
    with session.lock:
        peer = _logged_in(session)
        if not peer.has_shell:
            raise SessionError(Status.UNSUPPORTED, "raw commands need a shell session")

        async def write() -> None:
            peer.shell.send_raw(command)

        _io_loop().call(write(), session.profile.command_timeout)


def _patterns(texts: list, what: str) -> list[re.Pattern[bytes]]:
    try:
        return [re.compile(bytes(t)) for t in texts]
    except (re.error, TypeError):
        raise SessionError(Status.BAD_ARGUMENT, f"a {what} is not a valid pattern") from None


def command(session: Session, text: bytes, quiet_ms: int = 0, keep_end: int = 0, patterns: list | None = None,
            line_end: bytes = _DEFAULT_LINE_END, timeout: float = 0.0, answers: list | None = None) -> Command:
    """A command from SendCmd's arguments: patterns with an answer are questions, answered; those
    after the last answer end the command."""
    patterns, answers = list(patterns or []), list(answers or [])
    if len(answers) > len(patterns):
        raise SessionError(Status.BAD_ARGUMENT, "more answers than patterns")
    compiled = _patterns(patterns, "pattern")
    questions = [Pager(p, bytes(a), cut=False) for p, a in zip(compiled, answers)]
    if quiet_ms < 0:
        raise SessionError(Status.BAD_ARGUMENT, "a negative quiet period")
    if line_end == _DEFAULT_LINE_END or not line_end:
        # The shell's own: what its carrier (telnet, an ssh terminal) takes as Enter.
        peer = session.peer
        line_end = peer.shell.line_end if peer is not None and peer.has_shell else session.profile.line_end
    bound = timeout if timeout and timeout > 0 else session.profile.command_timeout
    return Command(bytes(text), bytes(line_end), bound, compiled[len(answers):], questions,
                   quiet_ms / 1000.0, bool(keep_end))


def run(session: Session, text: bytes, *args: Any) -> bytes:
    with session.lock:
        peer = _logged_in(session)
        order = command(session, text, *args)
        if peer.has_shell:
            shell = peer.shell
            return _io_loop().submit(lambda: shell.begin(order), order.timeout + 1)
        if peer.mml_commands:
            return _io_loop().call(peer.run(order.text, order.timeout), order.timeout + 1)
        raise SessionError(Status.UNSUPPORTED, "commands need a shell or MML session")


def file_command(session: Session, name: str, *args: bytes) -> Any:
    """A file command of an ftp or sftp session (see files.COMMANDS)."""
    command = files.COMMANDS[name]
    with session.lock:
        peer = _logged_in(session)
        if not peer.file_commands:
            raise SessionError(Status.UNSUPPORTED, "file commands need an ftp or sftp session")
        deadline = files.bound(session.profile, command)
        return _loop_named(peer.loop).call(command.run(peer, deadline, *args), deadline - time.monotonic() + 1)


def list_entries(session: Session, path: bytes) -> list[list[Any]]:
    with session.lock:
        peer = _logged_in(session)
        if not peer.listings:
            raise SessionError(Status.UNSUPPORTED, "listings need an ftp or sftp session")
        return _loop_named(peer.loop).call(peer.records(path), session.profile.command_timeout + 1)


def destroy(session: Session) -> None:
    with session.lock:
        peer, session.peer = session.peer, None
    loop = _loops.get(peer.loop) if peer is not None else None
    if peer is not None and loop is not None and loop.running:
        _live.discard(peer)
        try:
            loop.call(peer.close(), 5)
        except SessionError:
            pass


def stop_everything(timeout: float = 5.0) -> bool:
    """Ends the loop thread (and with it every connection) within `timeout` seconds."""
    with _loop_lock:
        loops = list(_loops.values())
        _loops.clear()
    started = time.monotonic()
    peers = list(_live)
    _live.clear()

    async def close_all(mine: list[Peer]) -> None:
        await asyncio.gather(*(peer.close() for peer in mine), return_exceptions=True)

    for loop in loops:
        # Each peer is closed on the loop it lives on.
        mine = [p for p in peers if p.loop == loop.name]
        if mine and loop.running:
            try:
                loop.call(close_all(mine), timeout / 4)
            except SessionError:
                pass
    stopped = True
    for loop in loops:
        stopped = loop.stop(max(timeout - (time.monotonic() - started), 0.5) / len(loops)) and stopped
    return stopped
