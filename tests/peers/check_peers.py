#!/usr/bin/python3
"""Checks each loopback server of peers.py with a real client, and that
stopping peers.py leaves no process behind."""

import asyncio
import ftplib
import http.client
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import warnings
from pathlib import Path
from typing import Callable, Optional

warnings.filterwarnings('ignore', message='.* has been deprecated')
import asyncssh  # noqa: E402

PEERS = Path(__file__).with_name('peers.py')
PYTHON = '/usr/bin/python3'
TIMEOUT = 10.0
KEY_LINE = re.compile(r'ssh-ed25519 [A-Za-z0-9+/]+=*')
ITEMS = {'target_port', 'jump_port', 'scripted_port', 'telnet_port',
         'silent_port', 'user', 'client_key', 'client_key_protected',
         'known_hosts', 'target_host_key', 'other_host_key', 'ftp_port',
         'ftps_port', 'ftp_root', 'ftp_certificate', 'http_port', 'http_root',
         'http_peer_port', 'mml_port'}


def start_peers(folder: str) -> tuple[subprocess.Popen, dict[str, str]]:
    process = subprocess.Popen([PYTHON, str(PEERS), folder], bufsize=0,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert process.stdout is not None
    output = b''
    deadline = time.monotonic() + 3 * TIMEOUT
    while not output.endswith(b'ready\n'):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([process.stdout], [], [], remaining)[0]:
            stop_peers(process)
            raise AssertionError(f'peers.py not ready: {output!r}')
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            stop_peers(process)
            raise AssertionError(f'peers.py ended: {output!r}')
        output += chunk
    lines = output.decode().splitlines()
    items = dict(line.split('=', 1) for line in lines[:-1])
    assert len(items) == len(lines) - 1, lines
    return process, items


def stop_peers(process: subprocess.Popen) -> int:
    if process.stdin is not None:
        process.stdin.close()
    try:
        return process.wait(TIMEOUT)
    finally:
        end_client(process)


def end_client(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.kill()
        process.wait(TIMEOUT)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            stream.close()


def process_tree(root: int) -> dict[int, str]:
    """The processes below root, each with its start time, so that a reused
    pid is not taken for a survivor."""
    parent: dict[int, int] = {}
    started: dict[int, str] = {}
    for entry in filter(str.isdigit, os.listdir('/proc')):
        try:
            fields = Path(f'/proc/{entry}/stat').read_text().rpartition(')')[2].split()
        except OSError:
            continue
        parent[int(entry)] = int(fields[1])
        started[int(entry)] = fields[19]
    below = {root}
    grew = True
    while grew:
        new = {pid for pid, ppid in parent.items() if ppid in below} - below
        below |= new
        grew = bool(new)
    return {pid: started[pid] for pid in below - {root}}


def alive(tree: dict[int, str]) -> list[int]:
    left = []
    for pid, start in tree.items():
        try:
            fields = Path(f'/proc/{pid}/stat').read_text().rpartition(')')[2].split()
        except OSError:
            continue
        if fields[19] == start and fields[0] != 'Z':
            left.append(pid)
    return left


class Transcript:
    """What a byte stream has said so far, read with a deadline; read gives
    None once the stream is closed."""

    def __init__(self, fileno: int, read: Callable[[], Optional[bytes]]) -> None:
        self.fileno = fileno
        self.read = read
        self.text = b''

    def until(self, marker: bytes, timeout: float = TIMEOUT) -> bytes:
        """Returns what came after the previous marker up to this one."""
        deadline = time.monotonic() + timeout
        while marker not in self.text:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.fileno], [], [], remaining)[0]:
                raise AssertionError(f'no {marker!r} in {self.text!r}')
            chunk = self.read()
            if chunk is None:
                raise AssertionError(f'closed before {marker!r}: {self.text!r}')
            self.text += chunk
        said, _, self.text = self.text.partition(marker)
        return said + marker

    def closes(self, timeout: float = TIMEOUT) -> bytes:
        deadline = time.monotonic() + timeout
        rest = self.text
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.fileno], [], [], remaining)[0]:
                raise AssertionError(f'still open after {rest!r}')
            chunk = self.read()
            if chunk is None:
                return rest
            rest += chunk


def ssh_to_target(items: dict[str, str], *options: str, key: Optional[str] = None,
                  known_hosts: Optional[str] = None,
                  env: Optional[dict[str, str]] = None) -> subprocess.Popen:
    return subprocess.Popen(
        ['/usr/bin/ssh', '-F', '/dev/null',
         '-o', f'UserKnownHostsFile={known_hosts or items["known_hosts"]}',
         '-o', 'GlobalKnownHostsFile=/dev/null',
         '-o', 'StrictHostKeyChecking=yes', '-o', 'IdentitiesOnly=yes',
         '-i', key or items['client_key'], *options,
         '-p', items['target_port'], f'{items["user"]}@127.0.0.1', '-tt'],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        # A terminal type with bracketed paste, to see that it stays off.
        env=dict(os.environ, TERM='xterm-256color', **(env or {})), bufsize=0)


def pipe_transcript(fileno: int) -> Transcript:
    return Transcript(fileno, lambda: os.read(fileno, 4096) or None)


class TelnetClient:
    """Refuses every option the server offers or asks for."""

    IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240

    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection(('127.0.0.1', port), TIMEOUT)
        self.pending = b''
        self.transcript = Transcript(self.sock.fileno(), self._read)

    def _read(self) -> Optional[bytes]:
        received = self.sock.recv(4096)
        if not received:
            return None
        data = self.pending + received
        text, i = bytearray(), 0
        while i < len(data):
            if data[i] != self.IAC:
                text.append(data[i])
                i += 1
                continue
            if i + 1 >= len(data) or (data[i + 1] in (self.DO, self.DONT, self.WILL, self.WONT)
                                      and i + 2 >= len(data)):
                break  # the rest of the command comes in the next read
            command = data[i + 1]
            if command == self.IAC:
                text.append(self.IAC)
                i += 2
            elif command in (self.DO, self.WILL):
                answer = self.WONT if command == self.DO else self.DONT
                self.sock.sendall(bytes([self.IAC, answer, data[i + 2]]))
                i += 3
            elif command in (self.DONT, self.WONT):
                i += 3
            elif command == self.SB:
                end = data.find(bytes([self.IAC, self.SE]), i)
                if end < 0:
                    break
                i = end + 2
            else:
                i += 2
        self.pending = data[i:]
        return bytes(text)

    def line(self, text: str) -> None:
        self.sock.sendall(text.encode() + b'\r\n')

    def close(self) -> None:
        self.sock.close()


class PeersTest(unittest.TestCase):
    process: subprocess.Popen
    items: dict[str, str]

    @classmethod
    def setUpClass(cls) -> None:
        cls.folder = tempfile.TemporaryDirectory(prefix='peers-')
        peers_folder = os.path.join(cls.folder.name, 'peers')
        os.mkdir(peers_folder)
        cls.process, cls.items = start_peers(peers_folder)

    @classmethod
    def tearDownClass(cls) -> None:
        stop_peers(cls.process)
        cls.folder.cleanup()

    def client_path(self, name: str) -> str:
        return os.path.join(self.folder.name, name)

    def assert_shell_session(self, client: subprocess.Popen) -> None:
        """Types into the zy$ shell and leaves it."""
        assert client.stdin is not None and client.stdout is not None
        out = pipe_transcript(client.stdout.fileno())
        try:
            banner = out.until(b'zy$ ')
            client.stdin.write(b'echo hi\n')
            said = out.until(b'zy$ ')
            client.stdin.write(b'exit\n')
            self.assertEqual(client.wait(TIMEOUT), 0)
        finally:
            end_client(client)
        self.assertEqual(said, b'echo hi\r\nhi\r\nzy$ ')
        self.assertNotIn(b'\x1b', banner + said)

    def test_items(self) -> None:
        items = self.items
        self.assertEqual(set(items), ITEMS)
        ports = [items[name] for name in ITEMS if name.endswith('_port')]
        self.assertEqual(len(set(ports)), len(ports))
        self.assertTrue(all(0 < int(port) < 65536 for port in ports))
        for name in ('target_host_key', 'other_host_key'):
            self.assertRegex(items[name], f'^{KEY_LINE.pattern}$')
        self.assertNotEqual(items['target_host_key'], items['other_host_key'])
        known = Path(items['known_hosts']).read_text().splitlines()
        self.assertEqual(
            sorted(line.split()[0] for line in known),
            sorted(f'[127.0.0.1]:{items[p]}' for p in ('target_port', 'jump_port', 'scripted_port')))
        self.assertIn(f'[127.0.0.1]:{items["target_port"]} {items["target_host_key"]}', known)
        self.assertNotIn(items['other_host_key'], ''.join(known))

    def test_target_with_each_client_key(self) -> None:
        askpass = self.client_path('askpass')
        Path(askpass).write_text('#!/bin/sh\necho key-pass-phrase\n')
        os.chmod(askpass, 0o700)
        cases = [
            ('client_key', ['-o', 'BatchMode=yes'], {}),
            ('client_key_protected', [],
             {'SSH_ASKPASS': askpass, 'SSH_ASKPASS_REQUIRE': 'force'}),
        ]
        for key, options, env in cases:
            with self.subTest(key=key):
                self.assert_shell_session(
                    ssh_to_target(self.items, *options, key=self.items[key], env=env))

    def test_target_refused_when_its_key_changed(self) -> None:
        known = self.client_path('changed_known_hosts')
        Path(known).write_text(
            f'[127.0.0.1]:{self.items["target_port"]} {self.items["other_host_key"]}\n')
        client = ssh_to_target(self.items, '-o', 'BatchMode=yes', known_hosts=known)
        _, err = client.communicate(timeout=TIMEOUT)
        self.assertEqual(client.returncode, 255)
        self.assertIn(b'REMOTE HOST IDENTIFICATION HAS CHANGED', err)

    def test_target_through_jump(self) -> None:
        items = self.items
        # The jump's own ssh reads only -F, not -o, so the options go in a file.
        config = self.client_path('jump_ssh_config')
        Path(config).write_text(
            'Host *\n'
            f'  UserKnownHostsFile {items["known_hosts"]}\n'
            '  GlobalKnownHostsFile /dev/null\n'
            '  StrictHostKeyChecking yes\n  BatchMode yes\n  IdentitiesOnly yes\n'
            f'  IdentityFile {items["client_key"]}\n  User {items["user"]}\n')
        jump_log = Path(items['known_hosts']).with_name('jump.log')
        logins_before = jump_log.read_text().count('Accepted publickey')
        client = subprocess.Popen(
            ['/usr/bin/ssh', '-F', config, '-J', f'127.0.0.1:{items["jump_port"]}',
             '-p', items['target_port'], '127.0.0.1', '-tt'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, TERM='xterm-256color'), bufsize=0)
        self.assert_shell_session(client)
        self.assertEqual(jump_log.read_text().count('Accepted publickey'),
                         logins_before + 1)

    def test_scripted_device(self) -> None:
        asyncio.run(asyncio.wait_for(self.scripted_device(), 3 * TIMEOUT))

    async def scripted_device(self) -> None:
        port = int(self.items['scripted_port'])
        known = self.items['known_hosts']
        with self.assertRaises(asyncssh.PermissionDenied):
            await asyncssh.connect('127.0.0.1', port, username='operator',
                                   password='wrong', known_hosts=known,
                                   client_keys=None, agent_path=None)
        async with asyncssh.connect('127.0.0.1', port, username='operator',
                                    password='op-secret', known_hosts=known,
                                    client_keys=None, agent_path=None) as conn:
            device = await conn.create_process(term_type='xterm')

            async def say(text: str, until: str) -> str:
                device.stdin.write(text)
                # A list, as a lone separator would be taken for a pattern.
                return await asyncio.wait_for(device.stdout.readuntil([until]), TIMEOUT)

            self.assertEqual(await say('', 'device> '), 'device> ')
            dialogue = [
                ('whoami\r', 'device> ', 'whoami\r\noperator\r\ndevice> '),
                ('su -\r', 'Password: ', 'su -\r\nPassword: '),
                ('wrong\r', 'device> ', '\r\nsu: Authentication failure\r\ndevice> '),
                ('su - root\n', 'Password: ', 'su - root\r\nPassword: '),
                ('root-secret\r\n', 'device# ', '\r\ndevice# '),
                ('whoami\r\n', 'device# ', 'whoami\r\nroot\r\ndevice# '),
                ('ask\r', '[y/n] ', 'ask\r\nContinue? [y/n] '),
                ('y\r', 'device# ', 'y\r\nyes given\r\ndevice# '),
                ('ask\r', '[y/n] ', 'ask\r\nContinue? [y/n] '),
                ('n\r', 'device# ', 'n\r\nno given\r\ndevice# '),
                ('page\r', ' --More-- ', 'page\r\npage 1\r\n --More-- '),
                (' ', 'device# ', 'page 2\r\ndevice# '),
                ('echo hello there\r', 'device# ', 'echo hello there\r\nhello there\r\ndevice# '),
                ('reboot now\r', 'device# ', 'reboot now\r\nunknown command: reboot now\r\ndevice# '),
            ]
            for typed, until, expected in dialogue:
                with self.subTest(typed=typed):
                    self.assertEqual(await say(typed, until), expected)
            device.stdin.write('exit\r')
            self.assertEqual(await asyncio.wait_for(device.stdout.read(), TIMEOUT), 'exit\r\n')
            result = await asyncio.wait_for(device.wait(), TIMEOUT)
            self.assertEqual(result.exit_status, 0)
        server_log = Path(known).with_name('peers.log').read_text()
        self.assertIn('su to root accepted', server_log)
        for secret in ('op-secret', 'root-secret', 'wrong'):
            self.assertNotIn(secret, server_log)

    def test_mml(self) -> None:
        with socket.create_connection(('127.0.0.1', int(self.items['mml_port'])), TIMEOUT) as sock:
            sock.settimeout(TIMEOUT)

            def ask(command: bytes) -> bytes:
                sock.sendall(command)
                answer = b''
                while not answer.endswith(b'---    END\r\n'):
                    chunk = sock.recv(4096)
                    self.assertTrue(chunk, answer)
                    answer += chunk
                return answer

            self.assertIn(b'RETCODE = 1 ', ask(b'LGI:OP="admin",PWD="wrong";'))
            self.assertIn(b'RETCODE = 0 ', ask(b'LGI:OP="admin",PWD="mml-secret";'))
            self.assertIn(b'COMMAND = LST', ask(b'LST NE:;'))

    def test_telnet(self) -> None:
        port = int(self.items['telnet_port'])
        client = TelnetClient(port)
        try:
            out = client.transcript
            out.until(b'login: ')
            client.line('tester')
            self.assertTrue(out.until(b'Password: ').startswith(b'tester'))
            client.line('wrong-secret')
            refused = out.until(b'login: ')
            self.assertIn(b'Login incorrect', refused)
            client.line('tester')
            out.until(b'Password: ')
            client.line('telnet-secret')
            banner = out.until(b'zy$ ')
            client.line('echo hi')
            said = out.until(b'zy$ ')
            client.line('exit')
            out.closes()
        finally:
            client.close()
        self.assertNotIn(b'secret', refused + banner)
        self.assertEqual(said, b'echo hi\r\nhi\r\nzy$ ')
        self.assertNotIn(b'\x1b', banner + said)

        client = TelnetClient(port)
        try:
            for _ in range(3):
                client.transcript.until(b'login: ')
                client.line('tester')
                client.transcript.until(b'Password: ')
                client.line('wrong-secret')
            self.assertIn(b'Login incorrect', client.transcript.closes())
        finally:
            client.close()

    def test_ftp_plain_and_with_tls(self) -> None:
        Path(self.items['ftp_root'], 'seen.txt').write_bytes(b'seen')
        context = ssl.create_default_context(cafile=self.items['ftp_certificate'])
        for name, client in (('ftp_port', ftplib.FTP()), ('ftps_port', ftplib.FTP_TLS(context=context))):
            with self.subTest(name), client:
                client.connect('127.0.0.1', int(self.items[name]), timeout=TIMEOUT)
                with self.assertRaises(ftplib.error_perm):
                    client.login('ftpuser', 'wrong')
                client.login('ftpuser', 'ftp-secret')
                if isinstance(client, ftplib.FTP_TLS):
                    client.prot_p()
                self.assertEqual(client.nlst(), ['seen.txt'])
        # The secure port refuses a session without TLS.
        with ftplib.FTP() as plain:
            plain.connect('127.0.0.1', int(self.items['ftps_port']), timeout=TIMEOUT)
            with self.assertRaises(ftplib.error_perm):
                plain.login('ftpuser', 'ftp-secret')

    def test_http(self) -> None:
        Path(self.items['http_root'], 'big.bin').write_bytes(b'0123456789')
        port, peer = int(self.items['http_port']), int(self.items['http_peer_port'])
        cases = [  # (port, path, request headers, status, body)
            (port, '/big.bin', {}, 200, b'0123456789'),
            (port, '/big.bin', {'Range': 'bytes=4-'}, 206, b'456789'),
            (port, '/moved', {}, 302, None),
            (peer, '/slow', {}, 200, b's' * 1048576),
        ]
        for where, path, headers, status, body in cases:
            with self.subTest(path=path, headers=headers):
                connection = http.client.HTTPConnection('127.0.0.1', where, timeout=TIMEOUT)
                connection.request('GET', path, headers=headers)
                response = connection.getresponse()
                self.assertEqual(response.status, status)
                if body is not None:
                    self.assertEqual(response.read(), body)
                connection.close()
        connection = http.client.HTTPConnection('127.0.0.1', peer, timeout=TIMEOUT)
        connection.request('GET', '/broken')
        with self.assertRaises(http.client.IncompleteRead):
            connection.getresponse().read()
        connection.close()

    def test_silent(self) -> None:
        with socket.create_connection(('127.0.0.1', int(self.items['silent_port'])),
                                      TIMEOUT) as sock:
            sock.settimeout(0.5)
            # Neither data nor a close: the read waits out its time.
            with self.assertRaises(TimeoutError):
                sock.recv(1)


class ShutdownTest(unittest.TestCase):
    def test_nothing_left_after_stop(self) -> None:
        ways = [('stdin closed', lambda p: p.stdin.close()),
                ('SIGTERM', lambda p: p.send_signal(signal.SIGTERM))]
        for way, stop in ways:
            with self.subTest(way=way), tempfile.TemporaryDirectory() as folder:
                process, items = start_peers(folder)
                telnet = TelnetClient(int(items['telnet_port']))
                ssh = ssh_to_target(items, '-o', 'BatchMode=yes')
                try:
                    # Sessions in progress leave shells below the servers, and
                    # sshd's own session processes are in sessions of their own.
                    telnet.transcript.until(b'login: ')
                    telnet.line('tester')
                    telnet.transcript.until(b'Password: ')
                    telnet.line('telnet-secret')
                    telnet.transcript.until(b'zy$ ')
                    assert ssh.stdout is not None
                    pipe_transcript(ssh.stdout.fileno()).until(b'zy$ ')
                    tree = process_tree(process.pid)
                    shells = [pid for pid in tree
                              if Path(f'/proc/{pid}/comm').read_text().strip() == 'bash']
                    self.assertEqual(len(shells), 2)
                    stop(process)
                    self.assertEqual(process.wait(TIMEOUT), 0)
                    self.assertEqual(alive(tree), [])
                    telnet.transcript.closes()
                    self.assertEqual(ssh.wait(TIMEOUT), 255)
                finally:
                    telnet.close()
                    end_client(ssh)
                    stop_peers(process)


if __name__ == '__main__':
    unittest.main()
