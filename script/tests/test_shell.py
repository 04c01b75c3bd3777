"""The shell over a scripted transport: a peer function answers every line the shell writes, so
that expect-style commands, the learned prompt and the privilege switch are checked without a
network."""
import asyncio
import re
import unittest
from collections.abc import Callable

from zyscript import profiles
from zyscript.expect import Pager
from zyscript.peers.shell import Command, Shell
from zyscript.status import SessionError, Status


class ScriptedPeer:
    """Calls `answer(line)` for every line written and feeds back what it returns."""

    def __init__(self, answer: Callable[[bytes], bytes]) -> None:
        self.answer = answer
        self.written: list[bytes] = []
        self.shell = Shell(profiles.load(""), b"\r", self.write)

    def write(self, text: bytes) -> None:
        self.written.append(text)
        reply = self.answer(text.rstrip(b"\r"))
        if reply:
            asyncio.get_running_loop().call_soon(self.shell.received, reply)


def command(text: bytes, **options) -> Command:
    return Command(text, b"\r", options.pop("timeout", 2.0), **options)


class ShellTest(unittest.IsolatedAsyncioTestCase):
    async def test_output_that_does_not_end_its_line_ends_at_the_learned_prompt(self):
        peer = ScriptedPeer(lambda line: line + b"\r\n" + b"x" * 5000 + b"host$ ")
        peer.shell.received(b"Welcome\r\nhost$ ")
        await peer.shell.wait_for_prompt(asyncio.get_running_loop().time() + 2)
        self.assertEqual(peer.shell.prompt, b"host$")
        self.assertEqual(await peer.shell.run(command(b"printf x")), b"x" * 5000)

    async def test_output_cut_where_it_looks_like_a_prompt_goes_on(self):
        peer = ScriptedPeer(lambda line: b"")
        loop = asyncio.get_running_loop()
        peer.shell.received(b"host$ ")
        await peer.shell.wait_for_prompt(loop.time() + 2)

        def answer(line: bytes) -> bytes:
            # The end of a read falls right after "ab>": it looks like a prompt of the profile.
            loop.call_later(0.02, peer.shell.received, b" more\r\nhost$ ")
            return line + b"\r\nline 1\r\nab>"

        peer.answer = answer
        self.assertEqual(await peer.shell.run(command(b"cat")), b"line 1\r\nab> more\r\n")

    async def test_expect_style_commands(self):
        def device(line: bytes) -> bytes:
            return {
                b"reload": b"reload\r\nProceed? [confirm] ",
                b"y": b"y\r\nreloading\r\nhost# ",
                b"tail": b"tail\r\nlog line\r\n",
                b"wait": b"wait\r\nstill waiting ...",
            }.get(line, b"")

        cases = [
            ("a question answered; it stays in the output",
             command(b"reload", questions=[Pager(re.compile(rb"\[confirm\] $"), b"y")]),
             b"Proceed? [confirm] y\r\nreloading\r\n"),
            ("a quiet period ends a command that never prompts",
             command(b"tail", quiet=0.2), b"log line\r\n"),
            ("an end pattern, kept in the answer",
             command(b"wait", end_patterns=[re.compile(rb"waiting \.\.\.$")], keep_end=True),
             b"still waiting ..."),
        ]
        for name, order, expected in cases:
            with self.subTest(name):
                peer = ScriptedPeer(device)
                self.assertEqual(await peer.shell.run(order), expected)

    async def test_a_command_without_its_end_times_out_within_its_bound(self):
        peer = ScriptedPeer(lambda line: line + b"\r\nno prompt follows")
        started = asyncio.get_running_loop().time()
        with self.assertRaises(SessionError) as caught:
            await peer.shell.run(command(b"hang", timeout=0.3))
        self.assertEqual(caught.exception.status, Status.TIMEOUT)
        self.assertLess(asyncio.get_running_loop().time() - started, 1.5)

    async def test_what_the_shell_holds_is_capped(self):
        def device(line: bytes) -> bytes:
            return line + b"\r\n" + (b"x" * 3000 if line == b"flood" else b"ok\r\nhost$ ")

        cases = [
            ("an answer without its end", [], b"flood"),
            ("text that came unasked, kept for the next command", [b"y" * 600, b"y" * 600], b"echo"),
        ]
        for what, unasked, text in cases:
            with self.subTest(what):
                peer = ScriptedPeer(device)
                peer.shell.max_answer = 1024
                for piece in unasked:
                    peer.shell.received(piece)
                with self.assertRaises(SessionError) as caught:
                    await peer.shell.run(command(text))
                self.assertEqual(caught.exception.status, Status.TOO_LARGE)
                # Its prompt back, the shell takes commands again, none of that text in them.
                peer.shell.received(b"\r\nhost$ ")
                self.assertEqual(await peer.shell.run(command(b"echo")), b"ok\r\n")

    async def test_privilege_switch(self):
        def su(line: bytes) -> bytes:
            if line.startswith(b"su -"):
                return line + b"\r\nPassword: "
            if line == b"right":
                return b"\r\nhost# "
            return b"\r\nsu: Authentication failure\r\nhost> "

        peer = ScriptedPeer(su)
        await peer.shell.switch_user("root", "right", asyncio.get_running_loop().time() + 2)
        self.assertEqual(peer.written[0], b"su - root\r")
        self.assertEqual(peer.shell.prompt, b"host#")
        with self.assertRaises(SessionError) as caught:
            await ScriptedPeer(su).shell.switch_user("root", "wrong", asyncio.get_running_loop().time() + 2)
        self.assertEqual(caught.exception.status, Status.AUTHENTICATION_FAILED)
        self.assertNotIn("wrong", str(caught.exception))

    async def test_a_closed_connection_ends_a_waiting_command(self):
        peer = ScriptedPeer(lambda line: b"")
        asyncio.get_running_loop().call_later(0.05, peer.shell.ended)
        with self.assertRaises(SessionError) as caught:
            await peer.shell.run(command(b"anything"))
        self.assertEqual(caught.exception.status, Status.CONNECTION_LOST)
