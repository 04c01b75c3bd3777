#!/usr/bin/python3
"""Runs a command with the loopback servers of peers.py started, then stops them.

Usage: with_peers.py COMMAND [ARG...]

Every name=value line peers.py gives reaches the command as ZY_PEER_<NAME> in its environment
(ZY_PEER_TARGET_PORT, ZY_PEER_USER, ZY_PEER_CLIENT_KEY, ...), and ZY_PEER_KNOWN_HOSTS is also given
as ZYPROTOCOL_KNOWN_HOSTS. The exit status is the command's, or 1 when the servers did not start.
For Python callers: `with running_peers() as peers: ...` gives the same values as a dict.
"""
from __future__ import annotations

import contextlib
import os
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator

PEERS = Path(__file__).with_name('peers.py')
START_TIMEOUT = 60.0
STOP_TIMEOUT = 15.0


class PeersError(Exception):
    pass


def _read_items(process: subprocess.Popen) -> dict[str, str]:
    assert process.stdout is not None
    items: dict[str, str] = {}
    pending = b''
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise PeersError(f'the servers did not start within {START_TIMEOUT:.0f} s')
        ready, _, _ = select.select([process.stdout], [], [], left)
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            raise PeersError(items.get('error', 'peers.py ended before it was ready'))
        pending += chunk
        *lines, pending = pending.split(b'\n')
        for line in lines:
            text = line.decode()
            if text == 'ready':
                return items
            name, _, value = text.partition('=')
            items[name] = value
            if name == 'error':
                raise PeersError(value)


@contextlib.contextmanager
def running_peers(folder: str | None = None) -> Iterator[dict[str, str]]:
    """The servers running in `folder` (an empty one made here when None) while the block runs."""
    with contextlib.ExitStack() as stack:
        if folder is None:
            folder = stack.enter_context(tempfile.TemporaryDirectory(prefix='zy-peers-'))
        process = subprocess.Popen([sys.executable, str(PEERS), folder], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, bufsize=0)
        try:
            yield _read_items(process)
        finally:
            assert process.stdin is not None
            process.stdin.close()  # its end of input: it stops every server
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdout is not None:
                process.stdout.close()


def peer_environment(items: dict[str, str]) -> dict[str, str]:
    env = {f'ZY_PEER_{name.upper()}': value for name, value in items.items()}
    env['ZYPROTOCOL_KNOWN_HOSTS'] = items['known_hosts']
    return env


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        with running_peers() as items:
            return subprocess.call(sys.argv[1:], env={**os.environ, **peer_environment(items)})
    except PeersError as error:
        print(f'with_peers: the servers did not start: {error}', file=sys.stderr)
        return 1


if __name__ == '__main__':
    sys.exit(main())
