"""What the binding's tests share: the source tree, the test servers' values, a started library."""
from __future__ import annotations

import os
import tempfile
import unittest
from pathlib import Path

import zyprotocol

SOURCE = Path(__file__).resolve().parents[2]
HEADER = SOURCE / 'interface' / 'ZYProtocol.h'
# Every timed wait of these tests ends within this many seconds.
WAIT = 30.0

# The tests load the library the build recorded, whatever the caller's environment names.
os.environ.pop(zyprotocol._locate.ENVIRONMENT_VARIABLE, None)


def peer(name: str) -> str:
    """A value of the running test servers (tests/peers/with_peers.py)."""
    value = os.environ.get('ZY_PEER_' + name.upper())
    if value is None:
        raise RuntimeError(f'ZY_PEER_{name.upper()} is not set: run the test under tests/peers/with_peers.py')
    return value


class LibraryCase(unittest.TestCase):
    """Each test with the library started and stopped around it, and a folder of its own."""

    def setUp(self) -> None:
        self.lib = self.enterContext(zyprotocol.Library())
        self.folder = Path(self.enterContext(tempfile.TemporaryDirectory(prefix='zy-python-')))

    def ssh_target(self, protocol: str = 'ssh', **options: object) -> zyprotocol.Session:
        """A session to the target sshd with the test key, logged in."""
        session = self.enterContext(self.lib.session(protocol, '127.0.0.1', peer('target_port'), peer('user'),
                                                     key_file=peer('client_key'), **options))
        session.login()
        return session
