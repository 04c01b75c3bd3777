"""The sessions behind the script contract: arguments in, statuses and answers out. All I/O runs
on one event-loop thread of the module, made at the first session; host threads wait for it with
a bound."""
from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Any

from . import profiles
from .loop import LoopThread
from .mml_session import MmlSession
from .status import SessionError, Status
from .telnet_session import TelnetSession

_DEFAULT_PORTS = {"telnet": 23, "mml": 6000}
_SUPPORTED = set(_DEFAULT_PORTS)

_loop: LoopThread | None = None
_loop_lock = threading.Lock()


def _io_loop() -> LoopThread:
    global _loop
    with _loop_lock:
        if _loop is None or not _loop.running:
            _loop = LoopThread("zyprotocol-io")
        return _loop


def _text(value: Any) -> str | None:
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "surrogateescape")
    return str(value)


@dataclass
class Session:
    protocol: str
    host: str
    port: int
    user: str | None
    password: str | None
    profile: profiles.Profile
    handle: int | None = None
    peer: Any = None
    lock: threading.Lock = field(default_factory=threading.Lock)  # one command at a time

    def __repr__(self) -> str:  # never the password
        return f"Session({self.protocol}://{self.user}@{self.host}:{self.port})"


def create(protocol: str, login: dict, route: list) -> Session:
    if protocol not in _SUPPORTED:
        raise SessionError(Status.UNSUPPORTED, f"{protocol} sessions are not supported by this module")
    host = _text(login.get("host"))
    if not host:
        raise SessionError(Status.BAD_ARGUMENT, "no host")
    port = login.get("port") or _DEFAULT_PORTS[protocol]
    if not isinstance(port, int) or not 0 < port < 65536:
        raise SessionError(Status.BAD_ARGUMENT, "the port is not within 1 to 65535")
    if route:
        raise SessionError(Status.UNSUPPORTED, "routes through other hosts are not supported yet")
    return Session(protocol, host, port, _text(login.get("username")), _text(login.get("password")),
                   profiles.load(_text(login.get("strPluginName")) or ""))


def login(session: Session) -> None:
    profile = session.profile

    async def connect_and_log_in() -> None:
        peer = TelnetSession(profile, _observer(session)) if session.protocol == "telnet" else MmlSession(profile)
        try:
            await peer.connect(session.host, session.port, profile.connect_timeout)
            await peer.login(session.user, session.password, profile.command_timeout)
        except BaseException:
            await peer.close()
            raise
        session.peer = peer

    with session.lock:
        if session.peer is None:
            _io_loop().call(connect_and_log_in(), profile.connect_timeout + profile.command_timeout + 1)


def _observer(session: Session):
    """Pushes text that arrives outside a command to the library, for RecvCmdMsg."""
    def push(text: bytes) -> None:
        if session.handle is not None:
            import ZYProtocol  # the library's own module, there only inside the library
            ZYProtocol.notify(session.handle, 2, text)
    return push


def send_raw(session: Session, command: bytes) -> None:
    with session.lock:
        peer = session.peer
        if peer is None:
            raise SessionError(Status.NOT_CONNECTED, "the session is not logged in")
        if not isinstance(peer, TelnetSession):
            raise SessionError(Status.UNSUPPORTED, "raw commands need a shell session")

        async def write() -> None:
            peer.send_raw(command)

        _io_loop().call(write(), session.profile.command_timeout)


def run(session: Session, command: bytes, timeout: float | None = None) -> bytes:
    with session.lock:
        if session.peer is None:
            raise SessionError(Status.NOT_CONNECTED, "the session is not logged in")
        bound = timeout if timeout and timeout > 0 else session.profile.command_timeout
        return _io_loop().call(session.peer.run(command, bound), bound + 1)


def destroy(session: Session) -> None:
    with session.lock:
        peer, session.peer = session.peer, None
    if peer is not None and _loop is not None and _loop.running:
        try:
            _loop.call(peer.close(), 5)
        except SessionError:
            pass


def stop_everything(timeout: float = 5.0) -> bool:
    """Ends the loop thread (and with it every connection) within `timeout` seconds."""
    global _loop
    with _loop_lock:
        loop, _loop = _loop, None
    return loop.stop(timeout) if loop else True

