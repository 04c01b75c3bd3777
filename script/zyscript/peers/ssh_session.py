"""An ssh session on the module's loop: through the route's jump hosts to the target, host keys
checked as the settings say, password or key authentication, keep-alive, an interactive shell on
a pseudo-terminal, and the privilege switches asked for."""
from __future__ import annotations

import asyncio
import logging
import os
import threading
import time
import warnings
from collections.abc import Callable
from typing import Any

from ..profiles import Profile
from ..request import Endpoint, Request
from ..settings import Settings, current as current_settings
from ..status import SessionError, Status
from . import known_hosts, ssh_algorithms
from .net import quick_ack
from .peer import IO_LOOP
from .shell import Command, Shell

# Wide enough that the shell never wraps the echo of a command line.
_TERMINAL_SIZE = (4095, 0)


_module: Any = None
_module_lock = threading.Lock()


def load_library() -> Any:
    """The ssh library, imported at the first ssh session (its import takes a fifth of a second);
    the deprecation warnings of its cipher imports are not the host's concern."""
    global _module
    with _module_lock:
        if _module is None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                import asyncssh
            # Its log goes where the host's logging sends it, never to standard error by default.
            logging.getLogger("asyncssh").addHandler(logging.NullHandler())
            _module = asyncssh
        return _module


def _known_port(port: int) -> int | None:
    return None if port == 22 else port


def _client_class(settings: Settings) -> type:
    """A client that decides on keys the known-hosts file does not hold: a host with other keys
    there changed its key and is refused; an unknown host is accepted (and added) only when the
    settings say so. The decision is asked again at every key exchange of the connection, re-keys
    included: a key the file trusts by then, or the one this connection accepted, passes."""
    asyncssh = load_library()

    class Client(asyncssh.SSHClient):
        def __init__(self) -> None:
            super().__init__()
            self._accepted: list[Any] = []  # keys this connection accepted as new

        def connection_made(self, conn: Any) -> None:
            # Acknowledged at once on every read, from the first: a server that waits for our
            # acknowledgement before its next packet would otherwise lose 40 ms each time.
            sock = conn.get_extra_info("socket")
            receive = conn.data_received

            def data_received(data: bytes, datatype: Any = None) -> None:
                quick_ack(sock)
                receive(data, datatype)

            conn.data_received = data_received
            quick_ack(sock)

        def validate_host_public_key(self, host: str, addr: str, port: int, key: Any) -> bool:
            if key in self._accepted:
                return True
            path, port_or_none = settings.known_hosts, _known_port(port)
            verdict = known_hosts.check(asyncssh, path, host, addr, port_or_none, key)
            if verdict is not known_hosts.Verdict.UNKNOWN:
                return verdict is known_hosts.Verdict.TRUSTED
            if not settings.accept_new_host_keys:
                return False

            def still_unknown(contents: bytes) -> known_hosts.Verdict:
                try:
                    parsed = asyncssh.import_known_hosts(contents.decode("utf-8"))
                except (ValueError, UnicodeDecodeError):
                    return known_hosts.Verdict.REFUSED
                return known_hosts.verdict_of(parsed, host, addr, port_or_none, key)

            line = f"{known_hosts.entry_name(host, port)} {key.export_public_key().decode().strip()}"
            try:
                verdict = known_hosts.add(path, line, still_unknown)
            except OSError:
                return False
            if verdict is known_hosts.Verdict.REFUSED:
                return False
            self._accepted.append(key)
            return True

    return Client


def _algorithms(host: str, port: int, settings: Settings) -> ssh_algorithms.Algorithms:
    """The connection's algorithms, knowing which keys the known-hosts file trusts for the host."""
    asyncssh = load_library()
    key_algorithms: list[bytes] = []
    authority = False
    if os.path.isfile(settings.known_hosts):
        try:
            trusted, authorities, *_ = asyncssh.read_known_hosts(settings.known_hosts).match(
                host, "", _known_port(port))
        except (OSError, ValueError, UnicodeDecodeError):
            trusted, authorities = [], []
        key_algorithms = [a for key in trusted for a in key.sig_algorithms]
        authority = bool(authorities)
    return ssh_algorithms.for_host(asyncssh, key_algorithms, authority)


def _options(endpoint: Endpoint, profile: Profile, settings: Settings, login_order: int, timeout: float,
             **channel: Any) -> Any:
    asyncssh = load_library()
    algorithms = _algorithms(endpoint.host, endpoint.port, settings)
    keys: Any = ()
    if endpoint.key_file:
        try:
            keys = [asyncssh.read_private_key(endpoint.key_file, endpoint.key_passphrase or None)]
        except (asyncssh.KeyImportError, asyncssh.KeyEncryptionError) as error:
            # A wrong or missing passphrase is a failed login; anything else a bad key file.
            wrong_phrase = "passphrase" in str(error).lower()
            raise SessionError(Status.AUTHENTICATION_FAILED if wrong_phrase else Status.BAD_ARGUMENT,
                               "the key file cannot be read" + (" with its passphrase" if wrong_phrase else "")) from None
        except OSError as error:
            raise SessionError(Status.BAD_ARGUMENT, f"the key file: {error.strerror}") from None
    # 2: the password before the key; otherwise the key first, as ssh itself does.
    auth = ("password", "keyboard-interactive", "publickey") if login_order == 2 else \
        ("publickey", "keyboard-interactive", "password")
    # No file yet: nothing is trusted (an empty value would have the library read ~/.ssh's file).
    known_hosts: Any = settings.known_hosts if os.path.isfile(settings.known_hosts) else \
        asyncssh.import_known_hosts("")
    return asyncssh.SSHClientConnectionOptions(
        username=endpoint.user or None,
        # The host's bytes as they came: a password need not be UTF-8.
        password=endpoint.password.encode("utf-8", "surrogateescape") if endpoint.password else None,
        client_keys=keys,
        known_hosts=known_hosts,
        preferred_auth=auth,
        kex_algs=list(algorithms.kex),
        server_host_key_algs=list(algorithms.host_keys),
        encryption_algs=list(algorithms.ciphers),
        mac_algs=list(algorithms.macs),
        compression_algs=None,
        keepalive_interval=profile.keepalive_interval,
        keepalive_count_max=3,
        connect_timeout=timeout,
        login_timeout=timeout,
        **channel,
    )


def _failure(error: BaseException, endpoint: Endpoint) -> SessionError:
    asyncssh = load_library()
    where = f"{endpoint.host}:{endpoint.port}"
    if isinstance(error, SessionError):
        return error
    if isinstance(error, asyncssh.HostKeyNotVerifiable):
        return SessionError(Status.HOST_KEY_REJECTED, f"the host key of {where} is not trusted")
    if isinstance(error, asyncssh.PermissionDenied):
        return SessionError(Status.AUTHENTICATION_FAILED, f"{where} refused the login")
    if isinstance(error, asyncio.TimeoutError):
        return SessionError(Status.TIMEOUT, f"{where} did not answer in time")
    if isinstance(error, ConnectionRefusedError):
        return SessionError(Status.CONNECTION_REFUSED, f"{where} refused the connection")
    if isinstance(error, asyncssh.ChannelOpenError):
        return SessionError(Status.REMOTE_ERROR, f"{where}: {error.reason}")
    if isinstance(error, asyncssh.DisconnectError):
        return SessionError(Status.REMOTE_ERROR, f"{where} ended the connection: {error.reason}")
    if isinstance(error, OSError):
        return SessionError(Status.NOT_CONNECTED, f"{where}: {error.strerror or error}")
    return SessionError(Status.REMOTE_ERROR, f"{where}: {type(error).__name__}")


class SshSession:
    """`on_text`, when given, receives what the shell sends while no command waits for it."""
    has_shell, file_commands, listings, mml_commands = True, False, False, False
    loop = IO_LOOP

    def __init__(self, profile: Profile, on_text: Callable[[bytes], None] | None = None) -> None:
        self.profile = profile
        self._connections: list[Any] = []  # the jump hosts', then the target's
        self._channel: Any = None
        self.shell = Shell(profile, profile.ssh_line_end, self._write, on_text)

    def _write(self, text: bytes) -> None:
        if self._channel is None:
            raise SessionError(Status.NOT_CONNECTED, "not connected")
        self._channel.write(text)

    async def open(self, request: Request, deadline: float) -> None:
        """Connects through the request's route (jump hosts, in order) to its target and opens
        the target's shell."""
        await self.connect_through(request.route + [request.target], current_settings(), request.login_order,
                                   deadline)
        await self._open_shell(request.target, deadline)

    async def connect_through(self, hosts: list[Endpoint], settings: Settings, login_order: int,
                              deadline: float, **channel: Any) -> Any:
        """Connects to each host through the one before; answers the last connection. `channel`:
        window and packet sizes of the last connection's channels."""
        asyncssh = load_library()
        client = _client_class(settings)
        tunnel: Any = ()
        for endpoint in hosts:
            # Each connection within the connect time-out: a silent peer ends the login early.
            remaining = min(deadline - time.monotonic(), self.profile.connect_timeout)
            if remaining <= 0:
                raise SessionError(Status.TIMEOUT, f"no connection to {endpoint.host}:{endpoint.port} in time")
            try:
                options = _options(endpoint, self.profile, settings, login_order, remaining,
                                   **(channel if endpoint is hosts[-1] else {}))
                connection = await asyncio.wait_for(
                    asyncssh.connect(endpoint.host, endpoint.port, tunnel=tunnel, client_factory=client,
                                     options=options), remaining)
            except (Exception, asyncio.TimeoutError) as error:
                raise _failure(error, endpoint) from None
            self._connections.append(connection)
            tunnel = connection
        return tunnel

    async def forward(self, host: str, port: int, deadline: float) -> tuple[Any, Any]:
        """A TCP stream to `host`:`port` from the last host connected, through its channel."""
        try:
            return await asyncio.wait_for(self._connections[-1].open_connection(host, port),
                                          max(deadline - time.monotonic(), 0.001))
        except (Exception, asyncio.TimeoutError) as error:
            raise _failure(error, Endpoint(host, port, None)) from None

    async def _open_shell(self, target: Endpoint, deadline: float) -> None:
        asyncssh = load_library()
        shell = self.shell
        connection = self._connections[-1]

        class Channel(asyncssh.SSHClientSession):
            def data_received(self, data: bytes, datatype: Any) -> None:
                shell.received(data)

            def connection_lost(self, exc: Exception | None) -> None:
                shell.ended()

        try:
            self._channel, _ = await asyncio.wait_for(
                connection.create_session(Channel, term_type=self.profile.terminal_type,
                                          term_size=_TERMINAL_SIZE, encoding=None),
                max(deadline - time.monotonic(), 0.001))
        except (Exception, asyncio.TimeoutError) as error:
            raise _failure(error, target) from None
        await shell.wait_for_prompt(deadline)

    def send_raw(self, command: bytes) -> None:
        self.shell.send_raw(command)

    async def run(self, command: Command) -> bytes:
        return await self.shell.run(command)

    async def close(self) -> None:
        if self._channel is not None:
            self._channel.close()
            self._channel = None
        # The target first, then the hops it ran through.
        for connection in reversed(self._connections):
            connection.close()
            try:
                await asyncio.wait_for(connection.wait_closed(), 2)
            except (asyncio.TimeoutError, OSError):
                pass
        self._connections.clear()
