#!/usr/bin/python3
"""Runs examples/python_host.py against the test servers and checks what it prints.

Usage (under tests/peers/with_peers.py): check_example_host.py PATH_OF_python_host.py
"""
from __future__ import annotations

import os
import re
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

TIMEOUT = 120
HEADER = Path(__file__).resolve().parents[2] / 'interface' / 'ZYProtocol.h'


def run(host: Path, *args: str, password: str | None = None) -> subprocess.CompletedProcess[str]:
    environment = {k: v for k, v in os.environ.items() if k != 'ZY_HOST_PASSWORD'}
    if password is not None:
        environment['ZY_HOST_PASSWORD'] = password
    return subprocess.run([sys.executable, str(host), '--host', '127.0.0.1', *args], env=environment,
                          capture_output=True, text=True, timeout=TIMEOUT)


def expect(what: str, result: subprocess.CompletedProcess[str], status: int, output: str, errors: str) -> bool:
    """`errors`: a pattern the whole of standard error matches."""
    if result.returncode == status and result.stdout == output and re.fullmatch(errors, result.stderr):
        print(f'ok: {what}')
        return True
    print(f'FAILED: {what}\n  status {result.returncode}, expected {status}\n  output {result.stdout!r}\n'
          f'  expected {output!r}\n  errors {result.stderr!r}\n  expected {errors!r}')
    return False


def listed(path: Path) -> str:
    """The line the example prints for an entry of the listing."""
    st = path.stat()
    return f'{stat.filemode(st.st_mode)} {st.st_size:>12} {path.name}\n'


def main() -> int:
    host = Path(sys.argv[1])
    env = os.environ
    version = re.search(r'#define ZYPROTOCOL_VERSION "([^"]+)"', HEADER.read_text())
    assert version is not None
    banner = f'library {version[1]}\n$ echo hello from python\nhello from python\n'
    results = []
    with tempfile.TemporaryDirectory(prefix='zy-example-') as name:
        folder = Path(name)
        (folder / 'one.txt').write_bytes(b'12345')
        (folder / 'sub').mkdir()
        results.append(expect(
            'a key login: a command over ssh and a listing over sftp',
            run(host, '--port', env['ZY_PEER_TARGET_PORT'], '--user', env['ZY_PEER_USER'], '--key-file',
                env['ZY_PEER_CLIENT_KEY'], '--command', 'echo hello from python', '--list', name,
                password='not used: the key logs in'),
            0, f'{banner}{name}: 2 entries\n{listed(folder / "one.txt")}{listed(folder / "sub")}', ''))
    device = ('--port', env['ZY_PEER_SCRIPTED_PORT'], '--user', 'operator', '--command', 'echo hello from python')
    results.append(expect('the password from the environment', run(host, *device, password='op-secret'),
                          0, banner, ''))
    results.append(expect('a wrong password', run(host, *device, password='wrong'), 1, f'library {version[1]}\n',
                          r'python_host: Login failed with status 3 \(authentication failed\): LIBERR_NONE .*\n'))
    return 0 if all(results) else 1


if __name__ == '__main__':
    sys.exit(main())
