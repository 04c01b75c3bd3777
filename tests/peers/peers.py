#!/usr/bin/python3
"""Starts the servers the integration tests talk to, all on loopback.

Usage: peers.py FOLDER   (FOLDER: an empty folder made by the test)

target and jump are OpenSSH's sshd, scripted is a simulated device behind
ssh with a password, telnet is busybox telnetd with a login program of the
suite, mml the reference module's MML simulator ("admin", "mml-secret"),
silent accepts and never answers. Once all accept connections it
prints name=value lines then "ready"; it stops them all when its standard
input ends or on SIGTERM. On a failed start it prints "error=REASON" and
exits 1.
"""

import asyncio
import ctypes
import logging
import os
import pwd
import resource
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import warnings
from pathlib import Path
from typing import IO, Awaitable, Callable, Optional

# asyncssh imports ciphers that cryptography marks deprecated; the warnings
# would only clutter the test's output.
warnings.filterwarnings('ignore', message='.* has been deprecated')
import scripted_device  # noqa: E402

# The MML device is the reference module's own simulator.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / 'script'))
from zyscript.mml_simulator import Simulator as MmlSimulator  # noqa: E402

LOOPBACK = '127.0.0.1'
MML_USER, MML_PASSWORD = 'admin', 'mml-secret'
START_TIMEOUT = 10.0
STOP_GRACE = 3.0
PORT_ATTEMPTS = 5
SFTP_SERVER = '/usr/lib/openssh/sftp-server'
# The sftp subsystem arrives as the forced command's original command: it gets the sftp server,
# everything else the shell.
SHELL = ('case "$SSH_ORIGINAL_COMMAND" in *sftp-server*) exec ' + SFTP_SERVER + ';; esac; '
         "exec env INPUTRC={inputrc} PS1='zy$ ' bash --norc --noprofile -i")
# bash 5.1 and later wrap each prompt in bracketed-paste escapes otherwise.
INPUTRC = 'set enable-bracketed-paste off\nset bell-style none\n'
PR_SET_CHILD_SUBREAPER = 36

log = logging.getLogger('peers')


class StartError(Exception):
    pass


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


def generate_key(path: Path, passphrase: str = '') -> str:
    """Makes an ed25519 key pair at path and returns "ssh-ed25519 BASE64"."""
    done = subprocess.run(
        ['ssh-keygen', '-q', '-t', 'ed25519', '-N', passphrase,
         '-C', path.name, '-f', str(path)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, timeout=START_TIMEOUT, check=False)
    if done.returncode != 0:
        raise StartError(f'ssh-keygen for {path.name} failed with status '
                         f'{done.returncode} '
                         + done.stderr.decode(errors='replace').strip())
    key_type, blob = Path(f'{path}.pub').read_text().split()[:2]
    return f'{key_type} {blob}'


def parent_pids() -> dict[int, list[int]]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f'/proc/{entry}/stat').read_text()
        except OSError:
            continue
        ppid = int(stat.rpartition(')')[2].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    return children


def descendants(root: int) -> list[int]:
    children = parent_pids()
    found: list[int] = []
    todo = [root]
    while todo:
        kids = children.get(todo.pop(), [])
        found += kids
        todo += kids
    return found


def owns_listener(pid: int, port: int) -> bool:
    """Whether the process holds the socket listening on the port, so that a
    server that lost the port to another one is not taken for ready."""
    inodes = set()
    with open('/proc/net/tcp') as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[3] == '0A' and int(fields[1].split(':')[1], 16) == port:
                inodes.add(f'socket:[{fields[9]}]')
    try:
        fds = os.listdir(f'/proc/{pid}/fd')
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f'/proc/{pid}/fd/{fd}') in inodes:
                return True
        except OSError:
            continue
    return False


async def greets(port: int, greeting: bytes, timeout: float, probe: bytes = b'') -> bool:
    """Connects, sends `probe` (for a server that speaks only when asked) and reads the first
    bytes the server sends."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(LOOPBACK, port), timeout)
    except (OSError, asyncio.TimeoutError):
        return False
    try:
        writer.write(probe)
        return await asyncio.wait_for(
            reader.readexactly(len(greeting)), timeout) == greeting
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        return False
    finally:
        writer.close()
        try:
            await asyncio.wait_for(writer.wait_closed(), timeout)
        except (OSError, asyncio.TimeoutError):
            pass


async def all_or_none(*starts: Awaitable[int]) -> list[int]:
    """Runs the starts together; when one fails the others are cancelled,
    so that none goes on starting a server while the rest are stopped."""
    tasks = [asyncio.ensure_future(start) for start in starts]
    try:
        return await asyncio.gather(*tasks)
    except BaseException:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        raise


class Peers:
    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.processes: list[subprocess.Popen] = []
        self.device = scripted_device.DeviceListener()
        self.silent: Optional[asyncio.AbstractServer] = None
        self.http_peer: Optional[asyncio.AbstractServer] = None
        self.mml = MmlSimulator(MML_USER, MML_PASSWORD)
        self.mml_started = False
        self.silent_writers: set[asyncio.StreamWriter] = set()
        self.logs: list[IO[bytes]] = []

    def path(self, name: str) -> Path:
        return self.folder / name

    async def start(self) -> dict[str, str]:
        user = pwd.getpwuid(os.getuid()).pw_name
        client_key = self.path('client_key')
        protected_key = self.path('client_key_protected')
        authorized = [generate_key(client_key),
                      generate_key(protected_key, 'key-pass-phrase')]
        self.path('authorized_keys').write_text('\n'.join(authorized) + '\n')
        self.path('inputrc').write_text(INPUTRC)
        host_keys = {name: generate_key(self.path(f'{name}_host_key'))
                     for name in ('target', 'jump', 'scripted')}
        other_host_key = generate_key(self.path('other_host_key'))
        if os.geteuid() == 0 and not os.path.isdir('/run/sshd'):
            # The privilege-separation folder a booted system has.
            os.makedirs('/run/sshd', mode=0o755, exist_ok=True)
            os.chmod('/run/sshd', 0o755)

        target, jump, scripted, telnet, silent, ftp, http, http_peer, mml = await all_or_none(
            self.start_sshd('target'), self.start_sshd('jump'),
            self.start_device(), self.start_telnet(), self.start_silent(), self.start_ftp(),
            self.start_nginx(), self.start_http_peer(), self.start_mml())

        known_hosts = self.path('known_hosts')
        known_hosts.write_text(''.join(
            f'[{LOOPBACK}]:{port} {host_keys[name]}\n' for name, port in
            (('target', target), ('jump', jump), ('scripted', scripted))))
        return {
            'target_port': str(target),
            'jump_port': str(jump),
            'scripted_port': str(scripted),
            'telnet_port': str(telnet),
            'silent_port': str(silent),
            'ftp_port': str(ftp[0]),
            'ftps_port': str(ftp[1]),
            'ftp_root': str(self.path('ftp_root')),
            'ftp_certificate': str(self.path('ftp_certificate.pem')),
            'http_port': str(http),
            'http_root': str(self.path('http_root')),
            'http_peer_port': str(http_peer),
            'mml_port': str(mml),
            'user': user,
            'client_key': str(client_key),
            'client_key_protected': str(protected_key),
            'known_hosts': str(known_hosts),
            'target_host_key': host_keys['target'],
            'other_host_key': other_host_key,
        }

    async def start_sshd(self, name: str) -> int:
        config = self.path(f'{name}_sshd_config')
        shell = SHELL.format(inputrc=shlex.quote(str(self.path('inputrc'))))

        def quoted(path: Path) -> str:
            return f'"{path}"'

        def command(port: int) -> list[str]:
            config.write_text('\n'.join([
                f'Port {port}',
                f'ListenAddress {LOOPBACK}',
                f'HostKey {quoted(self.path(f"{name}_host_key"))}',
                f'PidFile {quoted(self.path(f"{name}_sshd.pid"))}',
                f'AuthorizedKeysFile {quoted(self.path("authorized_keys"))}',
                'PubkeyAuthentication yes',
                'PasswordAuthentication no',
                'KbdInteractiveAuthentication no',
                'UsePAM no',
                'StrictModes no',
                'PrintMotd no',
                'PrintLastLog no',
                'AllowTcpForwarding yes',
                'AllowAgentForwarding no',
                'X11Forwarding no',
                'PermitRootLogin prohibit-password',
                # No AcceptEnv: the session's environment is sshd's own.
                f'Subsystem sftp {SFTP_SERVER}',
                f'ForceCommand {shell}',
                '']))
            return ['/usr/sbin/sshd', '-D', '-e', '-f', str(config)]

        return await self.start_process(name, command, b'SSH-2.0-')

    async def start_telnet(self) -> int:
        login = self.path('telnet_login')
        shutil.copyfile(Path(__file__).with_name('telnet_login.sh'), login)
        login.chmod(0o700)
        issue = self.path('telnet_issue')
        issue.write_text('')
        busybox = shutil.which('busybox') or '/bin/busybox'
        env = dict(os.environ, INPUTRC=str(self.path('inputrc')))

        def command(port: int) -> list[str]:
            return [busybox, 'telnetd', '-F', '-p', str(port),
                    '-b', LOOPBACK, '-l', str(login), '-f', str(issue)]

        # telnetd opens with option negotiation: IAC first.
        return await self.start_process('telnet', command, b'\xff', env)

    async def start_process(self, name: str, command: Callable[[int], list[str]],
                            greeting: bytes,
                            env: Optional[dict[str, str]] = None, probe: bytes = b'') -> int:
        """Starts command(port) on a free port, and on another one when a
        server took the port between the pick and the bind."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + START_TIMEOUT
        log_file = open(self.path(f'{name}.log'), 'ab')
        self.logs.append(log_file)
        for _ in range(PORT_ATTEMPTS):
            port = free_port()
            process = subprocess.Popen(
                command(port), stdin=subprocess.DEVNULL, stdout=log_file,
                stderr=subprocess.STDOUT, env=env, start_new_session=True)
            self.processes.append(process)
            while process.poll() is None:
                remaining = deadline - loop.time()
                if remaining <= 0:
                    raise StartError(f'{name} not accepting on port {port} '
                                     f'within {START_TIMEOUT:.0f} s')
                if (await greets(port, greeting, min(1.0, remaining), probe)
                        and owns_listener(process.pid, port)):
                    log.info('%s pid %d on port %d', name, process.pid, port)
                    return port
                await asyncio.sleep(0.05)
            tail = self.log_tail(name)
            if 'applet not found' in tail:
                tail += " (Debian's busybox has no telnetd; busybox-static has)"
            if 'Address already in use' not in tail:
                raise StartError(f'{name} exited with status '
                                 f'{process.returncode}: {tail}')
            log.info('%s lost port %d, trying another', name, port)
        raise StartError(f'{name} found no free port in {PORT_ATTEMPTS} tries')

    def log_tail(self, name: str) -> str:
        lines = self.path(f'{name}.log').read_text(errors='replace').splitlines()
        return ' / '.join(lines[-3:]) or 'no output'

    async def start_device(self) -> int:
        port = await self.device.start(LOOPBACK, str(self.path('scripted_host_key')))
        if not await greets(port, b'SSH-2.0-', START_TIMEOUT):
            raise StartError(f'scripted not accepting on port {port}')
        return port

    async def start_ftp(self) -> tuple[int, int]:
        """pyftpdlib with the user "ftpuser" ("ftp-secret") in ftp_root, plain and with TLS."""
        root = self.path('ftp_root')
        root.mkdir()
        log_file = open(self.path('ftp.log'), 'ab')
        self.logs.append(log_file)
        process = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name('ftp_server.py')), str(root),
             str(self.path('ftp_certificate.pem'))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log_file, start_new_session=True)
        self.processes.append(process)

        def ports() -> dict[str, int]:
            found = {}
            for line in process.stdout:
                name, _, value = line.decode().strip().partition('=')
                found[name] = int(value)
                if len(found) == 2:
                    break
            return found

        try:
            found = await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, ports),
                                           START_TIMEOUT)
        except asyncio.TimeoutError:
            raise StartError(f'ftp did not start within {START_TIMEOUT:.0f} s') from None
        if set(found) != {'ftp_port', 'ftps_port'}:
            raise StartError(f'ftp exited: {self.log_tail("ftp")}')
        for port in found.values():
            if not await greets(port, b'220', START_TIMEOUT):
                raise StartError(f'ftp not accepting on port {port}')
        return found['ftp_port'], found['ftps_port']

    async def start_nginx(self) -> int:
        """nginx serving http_root (also under /limited/, slowly), with a redirect (/moved to
        /big.bin) and a redirect loop (/loop); one process, in the foreground."""
        root = self.path('http_root')
        root.mkdir()
        temporary = self.path('nginx_temp')
        temporary.mkdir()
        config = self.path('nginx.conf')

        def command(port: int) -> list[str]:
            config.write_text('\n'.join([
                'daemon off;', 'master_process off;', 'worker_processes 1;',
                f'pid {self.path("nginx.pid")};', f'error_log {self.path("nginx.log")};',
                'events { worker_connections 256; }',
                'http {', '  access_log off;', '  sendfile on;',
                *(f'  {kind}_temp_path {temporary / kind};'
                  for kind in ('client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi')),
                '  server {', f'    listen {LOOPBACK}:{port};', f'    root {root};',
                '    location = /moved { return 302 /big.bin; }',
                '    location = /loop { return 302 /loop; }',
                # The same files at 25 MB/s a connection: a download to stop half-way.
                f'    location /limited/ {{ alias {root}/; limit_rate 25m; }}',
                '  }', '}', '']))
            return ['/usr/sbin/nginx', '-c', str(config), '-p', str(self.folder)]

        return await self.start_process('nginx', command, b'HTTP/1.1 ', probe=b'HEAD / HTTP/1.0\r\n\r\n')

    async def start_http_peer(self) -> int:
        """HTTP answers nginx would not give: /slow trickles 64 KiB a tenth of a second, /broken
        promises 8 MiB and closes after 1 MiB."""
        async def answer(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            try:
                request = await reader.readuntil(b'\r\n\r\n')
                path = request.split(b' ', 2)[1]
                if path == b'/slow':
                    writer.write(b'HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n')
                    for _ in range(16):
                        writer.write(b's' * 65536)
                        await writer.drain()
                        await asyncio.sleep(0.1)
                elif path == b'/broken':
                    writer.write(b'HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n' + b'b' * 1048576)
                else:
                    writer.write(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n')
                await writer.drain()
            except (OSError, asyncio.IncompleteReadError):
                pass
            finally:
                writer.close()

        self.http_peer = await asyncio.start_server(answer, LOOPBACK, 0)
        return self.http_peer.sockets[0].getsockname()[1]

    async def start_mml(self) -> int:
        port = await self.mml.start(0)
        self.mml_started = True
        return port

    async def start_silent(self) -> int:
        async def hold(reader: asyncio.StreamReader,
                       writer: asyncio.StreamWriter) -> None:
            # Keeps the connection open without a byte sent until the client
            # goes or the server stops.
            self.silent_writers.add(writer)
            try:
                while await reader.read(4096):
                    pass
            except OSError:
                pass
            finally:
                self.silent_writers.discard(writer)
                writer.close()

        self.silent = await asyncio.start_server(hold, LOOPBACK, 0)
        port = self.silent.sockets[0].getsockname()[1]
        _, writer = await asyncio.wait_for(
            asyncio.open_connection(LOOPBACK, port), START_TIMEOUT)
        writer.close()
        await asyncio.wait_for(writer.wait_closed(), START_TIMEOUT)
        return port

    async def stop(self) -> None:
        if self.silent is not None:
            self.silent.close()
            for writer in list(self.silent_writers):
                writer.close()
            try:
                await asyncio.wait_for(self.silent.wait_closed(), STOP_GRACE)
            except asyncio.TimeoutError:
                log.warning('silent listener did not close')
        if self.http_peer is not None:
            self.http_peer.close()
            try:
                await asyncio.wait_for(self.http_peer.wait_closed(), STOP_GRACE)
            except asyncio.TimeoutError:
                log.warning('http peer did not close')
        if self.mml_started:
            self.mml.server.close()
            try:
                await asyncio.wait_for(self.mml.server.wait_closed(), STOP_GRACE)
            except asyncio.TimeoutError:
                log.warning('mml simulator did not close')
        await self.device.stop(STOP_GRACE)
        await self.stop_processes()
        for log_file in self.logs:
            log_file.close()

    async def stop_processes(self) -> None:
        """Ends every process below this one: the servers and what they
        started (sessions, shells), which are reparented here as orphans."""
        for sig, grace in ((signal.SIGTERM, STOP_GRACE), (signal.SIGKILL, STOP_GRACE)):
            for pid in descendants(os.getpid()):
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            loop = asyncio.get_running_loop()
            deadline = loop.time() + grace
            while self.reap() and loop.time() < deadline:
                await asyncio.sleep(0.05)
            if not self.reap():
                return
        log.warning('processes left: %s', descendants(os.getpid()))

    def reap(self) -> bool:
        """Collects exited children; whether any process is left below."""
        mine = {p.pid: p for p in self.processes}
        for pid in parent_pids().get(os.getpid(), []):
            if pid in mine:
                mine[pid].poll()
            else:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
        return bool(descendants(os.getpid()))


def stdin_pollable() -> bool:
    if sys.stdin is None:
        return False
    with select.epoll() as poll:
        try:
            poll.register(sys.stdin.fileno(), select.EPOLLIN)
        except (OSError, ValueError):
            return False
    return True


class StdinWatch(asyncio.Protocol):
    def __init__(self, stop: asyncio.Event) -> None:
        self._stop = stop

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self._stop.set()


async def run(folder: Path) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    stdin: Optional[asyncio.BaseTransport] = None
    if stdin_pollable():
        stdin, _ = await loop.connect_read_pipe(lambda: StdinWatch(stop), sys.stdin)
    else:
        stop.set()  # a file such as /dev/null, which is at its end at once

    peers = Peers(folder)
    starting = asyncio.create_task(peers.start())
    stopping = asyncio.create_task(stop.wait())
    status = 0
    try:
        await asyncio.wait({starting, stopping}, return_when=asyncio.FIRST_COMPLETED)
        if starting.done():
            items = starting.result()
            print(''.join(f'{name}={value}\n' for name, value in items.items())
                  + 'ready', flush=True)
            await stopping
        else:
            starting.cancel()
            await asyncio.gather(starting, return_exceptions=True)
    except Exception as error:  # any failure to start is reported the same way
        reason = ' '.join(str(error).split()) or type(error).__name__
        print(f'error={reason}', flush=True)
        log.error('start failed: %s', reason)
        status = 1
    finally:
        stopping.cancel()
        await peers.stop()
        if stdin is not None:
            stdin.close()
    return status


def main() -> int:
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print('usage: peers.py FOLDER (an existing empty folder)', file=sys.stderr)
        return 2
    folder = Path(sys.argv[1]).resolve()
    if any(folder.iterdir()):
        # Keys and configurations of an earlier run would be taken for new.
        print(f'error=folder {folder} is not empty', flush=True)
        return 1
    logging.basicConfig(filename=folder / 'peers.log', level=logging.INFO,
                        format='%(asctime)s %(name)s %(message)s')
    # Orphans of the servers (sessions whose server went first) come to this
    # process, so that stopping can find and reap them all.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # The scripted device holds a socket per session: a thousand of them in the scale test.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return asyncio.run(run(folder))


if __name__ == '__main__':
    sys.exit(main())
