"""What every test against a misbehaving peer shares: the reference module importable without the
library (its `ZYProtocol` module stood in for by one that records what it is handed), and bounds
on the test process itself, so that a fault that would read forever fails the test instead of the
machine."""
from __future__ import annotations

import contextlib
import faulthandler
import os
import resource
import sys
import tempfile
import types
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "script"))
sys.path.insert(0, str(ROOT / "tests" / "peers"))

# A test process never grows past this: an unbounded buffer ends in MemoryError, not in swap.
MEMORY_LIMIT = 2 << 30
# Nor runs longer than this (its traceback is dumped, then the process exits).
TIME_LIMIT = 90


def bound_process() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = MEMORY_LIMIT if hard == resource.RLIM_INFINITY else min(MEMORY_LIMIT, hard)
    if soft == resource.RLIM_INFINITY or soft > limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    faulthandler.dump_traceback_later(TIME_LIMIT, exit=True)


class Notifications:
    """Stands in for the library's `ZYProtocol` module: what the module pushes, per handle."""

    def __init__(self) -> None:
        self.pushed: dict[int, list[bytes]] = {}
        self.reasons: list[bytes] = []

    def notify(self, handle: int, kind: int, text: bytes) -> int:
        self.pushed.setdefault(handle, []).append(bytes(text))
        return 0

    def reason(self, text: bytes | str) -> None:
        self.reasons.append(text.encode() if isinstance(text, str) else bytes(text))


notifications = Notifications()
_module = types.ModuleType("ZYProtocol")
_module.notify = notifications.notify  # type: ignore[attr-defined]
_module.reason = notifications.reason  # type: ignore[attr-defined]
sys.modules.setdefault("ZYProtocol", _module)


class Environment:
    """Sets the module's ZYPROTOCOL_* settings for one test and puts the old values back."""

    def __init__(self, **values: str) -> None:
        self.values = values
        self.saved: dict[str, str | None] = {}

    def __enter__(self) -> Environment:
        for name, value in self.values.items():
            key = "ZYPROTOCOL_" + name
            self.saved[key] = os.environ.get(key)
            os.environ[key] = value
        return self

    def __exit__(self, *_: object) -> None:
        for key, value in self.saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


@contextlib.contextmanager
def umask(mask: int):
    """The process's umask set to `mask` for the block, the old one put back after it."""
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


class FolderTest(unittest.TestCase):
    """A test with a fresh folder of its own, removed afterwards."""

    def setUp(self) -> None:
        self._folder = tempfile.TemporaryDirectory(prefix="zy-hostile-")
        self.folder = Path(self._folder.name)

    def tearDown(self) -> None:
        self._folder.cleanup()


def main() -> None:
    bound_process()
    unittest.main()
