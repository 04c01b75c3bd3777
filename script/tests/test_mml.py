import unittest

from zyscript import profiles
from zyscript.mml_simulator import Simulator
from zyscript.peers.mml_session import MmlSession
from zyscript.status import SessionError, Status


class MmlTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self) -> None:
        self.simulator = Simulator("admin", "s3cret")
        self.port = await self.simulator.start()
        self.addAsyncCleanup(self.simulator.stop)
        self.session = MmlSession(profiles.load(""))
        self.addAsyncCleanup(self.session.close)
        await self.session.connect("127.0.0.1", self.port, 5)

    async def test_login_commands_and_a_long_answer_end_at_the_marker(self):
        await self.session.login("admin", "s3cret", 5)
        answer = await self.session.run(b'LST NE:NAME="a"', 5)
        self.assertIn(b'%%LST NE:NAME="a";%%', answer)
        self.assertIn(b"RETCODE = 0", answer)
        self.assertTrue(answer.endswith(b"---    END\r\n"))
        long = await self.session.run(b"DSP LOG:LINES=20000;", 20)
        self.assertEqual(long.count(b"\r\nLINE "), 20000)
        self.assertTrue(long.endswith(b"---    END\r\n"))

    async def test_wrong_credentials_fail_the_login_and_the_password_is_never_echoed(self):
        with self.assertRaises(SessionError) as caught:
            await self.session.login("admin", "wrong", 5)
        self.assertEqual(caught.exception.status, Status.AUTHENTICATION_FAILED)
        answer = await self.session.run(b'LGI:OP="admin",PWD="s3cret";', 5)
        self.assertNotIn(b"s3cret", answer)


if __name__ == "__main__":
    unittest.main()
