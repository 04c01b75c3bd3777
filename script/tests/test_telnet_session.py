"""The telnet session against a scripted peer on loopback: negotiation, login by prompts,
commands, a pager, a megabyte of output with every byte value, and the bounds."""
import asyncio
import socket
import time
import unittest

from zyscript import profiles
from zyscript.peers.telnet import DO, IAC, TTYPE, WILL, ECHO, TelnetCodec, escape
from zyscript.peers.telnet_session import TelnetSession
from zyscript.status import SessionError, Status

BIG = bytes(range(256)) * 4096  # 1 MiB, 0xff and CR among it


class Peer:
    """A telnet server: "login: ", "Password: ", then a shell with the prompt "host$ "."""

    def __init__(self, silent: bool = False) -> None:
        self.silent = silent

    async def start(self) -> int:
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def stop(self) -> None:
        self.server.close()
        await self.server.wait_closed()

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        codec = TelnetCodec()
        pending = bytearray()

        async def line() -> bytes:
            while b"\n" not in pending:
                data = await reader.read(4096)
                if not data:
                    raise ConnectionError
                pending.extend(codec.feed(data)[0])
            end = pending.index(b"\n")
            text = bytes(pending[:end]).rstrip(b"\r")
            del pending[:end + 1]
            return text

        try:
            if self.silent:
                await asyncio.sleep(3600)
            writer.write(bytes((IAC, DO, TTYPE, IAC, WILL, ECHO)) + b"login: ")
            while True:
                user = await line()
                writer.write(b"Password: ")
                password = await line()
                if (user, password) == (b"admin", b"right"):
                    break
                writer.write(b"\r\nLogin incorrect\r\nlogin: ")
            writer.write(b"Last login: today\r\nhost$ ")
            while True:
                command = await line()
                writer.write(command + b"\r\n")  # the echo
                if command == b"paged":
                    for page in (b"page 1\r\n", b"page 2\r\n"):
                        writer.write(page + b"--More--")
                        await reader.read(1)
                    writer.write(b"page 3\r\n")
                elif command == b"big":
                    writer.write(escape(BIG))
                else:
                    writer.write(b"output of " + command + b"\r\n")
                writer.write(b"host$ ")
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()


class TelnetSessionTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self) -> None:
        self.profile = profiles.load("")

    async def session_on(self, peer: Peer) -> tuple[TelnetSession, int]:
        port = await peer.start()
        self.addAsyncCleanup(peer.stop)
        session = TelnetSession(self.profile)
        self.addAsyncCleanup(session.close)
        return session, port

    async def test_logs_in_by_prompts_and_runs_commands_byte_exact(self):
        session, port = await self.session_on(Peer())
        await session.connect("127.0.0.1", port, 5)
        await session.login("admin", "right", 5)
        self.assertEqual(await session.run(b"uname", 5), b"output of uname\r\n")
        self.assertEqual(await session.run(b"paged", 5), b"page 1\r\npage 2\r\npage 3\r\n")
        self.assertEqual(await session.run(b"big", 20), BIG)

    async def test_raw_commands_are_answered_to_the_observer_as_the_text_arrives(self):
        received = bytearray()
        session, port = await self.session_on(Peer())
        session.on_text = received.extend
        await session.connect("127.0.0.1", port, 5)
        await session.login("admin", "right", 5)
        session.shell.streaming = True
        session.send_raw(b"raw one")
        for _ in range(100):
            if received.endswith(b"host$ "):
                break
            await asyncio.sleep(0.01)
        self.assertEqual(bytes(received), b"raw one\r\noutput of raw one\r\nhost$ ")
        # A command after it still gets its own answer alone.
        self.assertEqual(await session.run(b"uname", 5), b"output of uname\r\n")

    async def test_a_wrong_password_is_an_authentication_failure(self):
        session, port = await self.session_on(Peer())
        await session.connect("127.0.0.1", port, 5)
        with self.assertRaises(SessionError) as caught:
            await session.login("admin", "wrong", 5)
        self.assertEqual(caught.exception.status, Status.AUTHENTICATION_FAILED)

    async def test_a_peer_that_never_answers_times_out_within_the_bound(self):
        session, port = await self.session_on(Peer(silent=True))
        await session.connect("127.0.0.1", port, 5)
        started = time.monotonic()
        with self.assertRaises(SessionError) as caught:
            await session.login("admin", "right", 0.3)
        self.assertEqual(caught.exception.status, Status.TIMEOUT)
        self.assertLess(time.monotonic() - started, 2)

    async def test_a_closed_port_is_refused(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        session = TelnetSession(self.profile)
        with self.assertRaises(SessionError) as caught:
            await session.connect("127.0.0.1", port, 5)
        self.assertEqual(caught.exception.status, Status.CONNECTION_REFUSED)


if __name__ == "__main__":
    unittest.main()
