"""The peers' one shape: every protocol's class offers what the sessions ask of a peer without
probing, closes when never opened (as after a failed open), and `opened` closes on failure only."""
import asyncio
import unittest

from zyscript import profiles
from zyscript.peers import PEERS
from zyscript.peers.peer import BULK_LOOP, IO_LOOP, opened

FLAGS = ("has_shell", "file_commands", "listings", "mml_commands")


class PeerShapeTest(unittest.TestCase):
    def test_every_peer_closes_unopened_and_declares_what_it_offers(self):
        profile = profiles.load("")
        for protocol, kind in PEERS.items():
            with self.subTest(protocol):
                for flag in FLAGS:
                    self.assertIsInstance(getattr(kind, flag), bool, flag)
                self.assertIn(kind.loop, (IO_LOOP, BULK_LOOP))
                peer = kind(profile, lambda text: None)
                if kind.has_shell:
                    self.assertTrue(callable(peer.shell.send_raw))
                asyncio.run(peer.close())
                asyncio.run(peer.close())  # twice: a failed open, then the host's Destroy


class Recorded:
    def __init__(self) -> None:
        self.closed = 0

    async def close(self) -> None:
        self.closed += 1


class OpenedTest(unittest.TestCase):
    def test_closes_when_opening_fails_or_is_cancelled_and_only_then(self):
        async def opening(peer: Recorded, failure: BaseException | None) -> None:
            async with opened(peer):
                if failure is not None:
                    raise failure

        for failure in (None, ConnectionError("refused"), asyncio.CancelledError()):
            with self.subTest(failure=type(failure).__name__):
                peer = Recorded()
                if failure is None:
                    asyncio.run(opening(peer, None))
                    self.assertEqual(peer.closed, 0)
                else:
                    with self.assertRaises(type(failure)):
                        asyncio.run(opening(peer, failure))
                    self.assertEqual(peer.closed, 1)


if __name__ == "__main__":
    unittest.main()
