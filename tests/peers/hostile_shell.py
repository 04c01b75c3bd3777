"""An ssh server whose shell misbehaves on purpose, for the tests of the module's shells: it takes
USER with PASSWORD, prints the prompt "host$ " and runs the line commands of hostile_telnet
(echo, late, flood) the same way, on loopback and on a thread of its own. Its host key is made at
start; the client accepts it as new.
"""
from __future__ import annotations

import asyncio
import warnings

from hostile_telnet import PASSWORD, PROMPT, USER, Serving

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh

_LINE = b"x" * 78 + b"\r\n"


class _BytePasswordAuth(asyncssh.auth._ServerPasswordAuth):
    """Takes a password as the bytes that came, as OpenSSH's sshd does: a password need not be
    UTF-8 (the library's own server side would refuse one that is not)."""

    async def _start(self, packet: asyncssh.packet.SSHPacket) -> None:
        packet.get_boolean()
        password = packet.get_string()
        packet.check_end()
        if await self._conn.validate_password(self._username, password):
            self.send_success()
        else:
            self.send_failure()


# Only servers of this process (the tests') are affected; the module's client is not.
asyncssh.auth._server_auth_handlers[b"password"] = _BytePasswordAuth


class _Server(asyncssh.SSHServer):
    def __init__(self, connections: set[asyncssh.SSHServerConnection], password: bytes,
                 passwords: list[bytes]) -> None:
        self._connections = connections
        self._password = password
        self._passwords = passwords

    def connection_made(self, conn: asyncssh.SSHServerConnection) -> None:
        self._connection = conn
        self._connections.add(conn)

    def connection_lost(self, exc: Exception | None) -> None:
        self._connections.discard(self._connection)

    def begin_auth(self, username: str) -> bool:
        return True

    def password_auth_supported(self) -> bool:
        return True

    def kbdint_auth_supported(self) -> bool:
        return False  # its answers would be read as UTF-8: the password alone takes bytes

    def validate_password(self, username: str, password: bytes) -> bool:  # type: ignore[override]
        self._passwords.append(password)
        return (username.encode(), password) == (USER, self._password)


class HostileShell(Serving):
    def __init__(self, password: bytes = PASSWORD) -> None:
        super().__init__()
        self.password = password
        self.passwords: list[bytes] = []  # as they arrived, in order
        self.flooded = 0
        self._connections: set[asyncssh.SSHServerConnection] = set()

    async def listen(self) -> int:
        def server() -> _Server:
            return _Server(self._connections, self.password, self.passwords)

        self._server = await asyncssh.create_server(
            server, "127.0.0.1", 0, server_host_keys=[asyncssh.generate_private_key("ssh-ed25519")],
            process_factory=self._shell, line_editor=False, encoding=None,
            agent_forwarding=False, allow_scp=False)
        return self._server.sockets[0].getsockname()[1]

    async def closing(self) -> None:
        for connection in list(self._connections):
            connection.close()
            await connection.wait_closed()

    async def _shell(self, process: asyncssh.SSHServerProcess) -> None:
        self.track(asyncio.current_task())
        out = process.stdout
        try:
            out.write(PROMPT)
            while True:
                command = (await process.stdin.readuntil(b"\r")).strip(b"\r\n")
                out.write(command + b"\r\n")
                words = command.split()
                verb = words[0] if words else b""
                if verb == b"echo":
                    out.write(b" ".join(words[1:]) + b"\r\n")
                elif verb == b"late":
                    await asyncio.sleep(float(words[1]))
                    out.write(b" ".join(words[2:]) + b"\r\n")
                elif verb == b"flood":
                    size = int(words[1])
                    chunk, left = _LINE * 840, size
                    while size == 0 or left > 0:
                        piece = chunk if size == 0 else chunk[:left]
                        out.write(piece)
                        self.flooded += len(piece)
                        left -= len(piece)
                        await out.drain()
                        await asyncio.sleep(0)  # the other connections get their turn
                else:
                    out.write(b"output of " + command + b"\r\n")
                out.write(PROMPT)
                await out.drain()
        except (asyncio.CancelledError, asyncio.IncompleteReadError, asyncssh.Error, ConnectionError):
            pass
        finally:
            process.close()
