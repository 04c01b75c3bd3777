"""A simulated device reached by ssh with a password.

Real sshd cannot play it without system accounts: the account is "operator"
with a password, and the shell is a small line-based one with su, a yes/no
question and a pager, the dialogues the integration tests drive.
"""

import asyncio
import logging
from typing import Optional

import asyncssh

USER = 'operator'
PASSWORD = 'op-secret'
ROOT_PASSWORD = 'root-secret'

log = logging.getLogger('scripted')


class DeviceShell(asyncssh.SSHServerSession):
    """The shell of one session: the terminal echo of a line comes when the
    line ends, as a terminal in canonical mode shows it."""

    def __init__(self) -> None:
        self._chan: Optional[asyncssh.SSHServerChannel] = None
        self._typed: list[str] = []
        self._after_cr = False  # "\r\n" ends one line, not two
        self._user = USER
        self._su_user = USER
        # What the next input is: a command, su's password, the answer to
        # a question or the key that turns a page.
        self._wants = 'command'

    def connection_made(self, chan: asyncssh.SSHServerChannel) -> None:
        self._chan = chan

    def shell_requested(self) -> bool:
        return True

    def exec_requested(self, command: str) -> bool:
        return False

    def subsystem_requested(self, subsystem: str) -> bool:
        return False

    def session_started(self) -> None:
        self._prompt()

    def eof_received(self) -> bool:
        return False  # closes the channel

    def data_received(self, data: str, datatype: Optional[int]) -> None:
        for char in data:
            if self._chan is None or self._chan.is_closing():
                return
            if self._after_cr and char == '\n':
                self._after_cr = False
                continue
            self._after_cr = char == '\r'
            if self._wants == 'page':
                self._wants = 'command'
                self._write('page 2\r\n')
                self._prompt()
            elif char in '\r\n':
                self._end_line(''.join(self._typed))
                self._typed.clear()
            elif char in '\x7f\b':
                if self._typed:
                    self._typed.pop()
            elif char == '\x03':
                self._typed.clear()
                self._wants = 'command'
                self._write('^C\r\n')
                self._prompt()
            elif char == '\x04' and not self._typed and self._wants == 'command':
                self._chan.exit(0)
            else:
                self._typed.append(char)

    def _write(self, text: str) -> None:
        assert self._chan is not None
        self._chan.write(text)

    def _prompt(self) -> None:
        self._write('device> ' if self._user == USER else 'device# ')

    def _end_line(self, line: str) -> None:
        if self._wants == 'password':
            self._wants = 'command'
            self._write('\r\n')  # the line end su prints, as echo is off
            if line == ROOT_PASSWORD:
                self._user = self._su_user
            else:
                self._write('su: Authentication failure\r\n')
            log.info('su to %s %s', self._su_user,
                     'accepted' if self._user == self._su_user else 'refused')
            self._prompt()
            return
        self._write(line + '\r\n')
        if self._wants == 'answer':
            self._wants = 'command'
            given = 'yes' if line.strip().lower().startswith('y') else 'no'
            self._write(f'{given} given\r\n')
            self._prompt()
            return
        self._run(line.strip())

    def _run(self, command: str) -> None:
        assert self._chan is not None
        words = command.split()
        if not words:
            self._prompt()
            return
        name = words[0]
        log.info('command %s', name)
        if name == 'echo':
            self._write(command.partition(' ')[2].strip() + '\r\n')
        elif name == 'whoami':
            self._write(self._user + '\r\n')
        elif name == 'su' and len([w for w in words[1:] if w != '-']) <= 1:
            targets = [w for w in words[1:] if w != '-']
            self._su_user = targets[0] if targets else 'root'
            self._wants = 'password'
            self._write('Password: ')
            return
        elif name == 'ask' and len(words) == 1:
            self._wants = 'answer'
            self._write('Continue? [y/n] ')
            return
        elif name == 'page' and len(words) == 1:
            self._wants = 'page'
            self._write('page 1\r\n --More-- ')
            return
        elif name == 'exit' and len(words) == 1:
            self._chan.exit(0)
            return
        else:
            self._write(f'unknown command: {command}\r\n')
        self._prompt()


class DeviceServer(asyncssh.SSHServer):
    """Password authentication only, for the one account."""

    def __init__(self, connections: set[asyncssh.SSHServerConnection]) -> None:
        self._connections = connections
        self._conn: Optional[asyncssh.SSHServerConnection] = None

    def connection_made(self, conn: asyncssh.SSHServerConnection) -> None:
        self._conn = conn
        self._connections.add(conn)

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self._connections.discard(self._conn)  # type: ignore[arg-type]

    def begin_auth(self, username: str) -> bool:
        return True

    def password_auth_supported(self) -> bool:
        return True

    def kbdint_auth_supported(self) -> bool:
        return False

    def validate_password(self, username: str, password: str) -> bool:
        accepted = username == USER and password == PASSWORD
        log.info('password for %s %s', username,
                 'accepted' if accepted else 'refused')
        return accepted

    def session_requested(self) -> DeviceShell:
        return DeviceShell()


class DeviceListener:
    """The listening server and the connections it holds, so that stopping
    it ends the sessions too."""

    def __init__(self) -> None:
        self._acceptor: Optional[asyncssh.SSHAcceptor] = None
        self._connections: set[asyncssh.SSHServerConnection] = set()

    async def start(self, host: str, host_key_path: str) -> int:
        self._acceptor = await asyncssh.create_server(
            lambda: DeviceServer(self._connections), host, 0,
            server_host_keys=[host_key_path], line_editor=False,
            encoding='utf-8', agent_forwarding=False, allow_scp=False)
        return self._acceptor.sockets[0].getsockname()[1]

    async def stop(self, timeout: float) -> None:
        if self._acceptor is None:
            return
        self._acceptor.close()
        connections = list(self._connections)
        for conn in connections:
            conn.close()
        waits = [self._acceptor.wait_closed()] + [c.wait_closed() for c in connections]
        try:
            await asyncio.wait_for(asyncio.gather(*waits), timeout)
        except asyncio.TimeoutError:
            log.warning('device connections did not close within %.0f s', timeout)
