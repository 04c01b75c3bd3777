"""The command sessions (telnet, ssh, MML) against peers that answer late, flood without a prompt,
open a telnet subnegotiation they never close, or are logged in with passwords that are not
UTF-8: no command is handed another's text, nothing the peer sends is held beyond its cap, one
hostile peer does not stall the others, and passwords reach the peer byte-exact."""
from __future__ import annotations

import time
import unittest

import support
from hostile_mml import HostileMml
from hostile_shell import HostileShell
from hostile_telnet import PASSWORD, USER, HostileTelnet, Serving

from zyscript import request, sessions
from zyscript.peers.telnet import IAC, MAX_SUBNEGOTIATION, SB, SE, TTYPE, TTYPE_SEND, TelnetCodec
from zyscript.status import SessionError, Status

END = b"---    END\r\n"
CAP = 1 << 20  # ZYPROTOCOL_MAX_ANSWER in these tests
# What the process may grow by while a peer floods it (the caps, and the stream buffers below
# them: a TCP stream's reader takes up to 32 MiB before it stops reading, an ssh channel its
# window); a flood sends four times that first, to show that it was not held.
HELD = {"telnet": 192 << 20, "mml": 192 << 20, "ssh": 64 << 20}


def login_values(port: int, password: bytes, **more: object) -> dict:
    return {"host": b"127.0.0.1", "port": port, "username": USER, "password": password, "loginorder": 1, **more}


def resident() -> int:
    """Bytes the process holds now (not its peak: an earlier test's peak would hide growth)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


PEERS = {"telnet": HostileTelnet, "ssh": HostileShell, "mml": HostileMml}


class SessionTest(support.FolderTest):
    def tearDown(self) -> None:
        sessions.stop_everything()
        super().tearDown()

    def settings(self, **values: str) -> support.Environment:
        """The settings given, and an ssh peer's key accepted as new."""
        return support.Environment(KNOWN_HOSTS=str(self.folder / "known_hosts"), ACCEPT_NEW_HOSTKEYS="1", **values)

    def serve(self, peer: Serving) -> Serving:
        peer.start()
        self.addCleanup(peer.stop)
        return peer

    def open(self, protocol: str, port: int, password: bytes = PASSWORD, **more: object) -> sessions.Session:
        session = sessions.Session.of(request.create(protocol, login_values(port, password, **more), []))
        sessions.login(session)
        self.addCleanup(sessions.destroy, session)
        return session

    def run_command(self, session: sessions.Session, text: bytes, timeout: float = 0.0) -> bytes:
        return sessions.run(session, text, 0, 0, [], b"\r\n", timeout, [])

    def outcome(self, session: sessions.Session, text: bytes, timeout: float = 0.0) -> bytes | Status:
        try:
            return self.run_command(session, text, timeout)
        except SessionError as error:
            return error.status


class AfterAFailedCommandTest(SessionTest):
    """Every step: a command, its time-out (0: the setting's, one second), and what it must give:
    a status, or (a shell) its exact answer, or (MML) the one block that echoes the command; or a
    raw command (None for the rest). Last, what must have been pushed as text outside a command."""

    CASES = [
        ("telnet: an answer that comes after the time-out", "telnet", [
            (b"late 1.5 LATE", 0, Status.TIMEOUT),
            (b"echo hello", 5, b"hello\r\n"),
            (b"echo again", 0, b"again\r\n"),
        ], b"LATE\r\n"),
        ("telnet: a raw command brings a hanging shell back", "telnet", [
            (b"hang", 0, Status.TIMEOUT),
            (b"echo hello", 0, Status.TIMEOUT),
            (b"\x03", None, None),
            (b"echo again", 5, b"again\r\n"),
        ], b"^C\r\n"),
        ("telnet: a command while the shell is still busy is not typed ahead", "telnet", [
            (b"late 3.5 LATE", 0, Status.TIMEOUT),
            (b"echo hello", 0, Status.TIMEOUT),
            (b"echo third", 5, b"third\r\n"),
        ], b"LATE\r\n"),
        ("telnet: the rest of an answer past its cap", "telnet", [
            (b"flood 4194304", 5, Status.TOO_LARGE),
            (b"echo hello", 5, b"hello\r\n"),
        ], None),
        ("ssh: an answer that comes after the time-out", "ssh", [
            (b"late 1.5 LATE", 0, Status.TIMEOUT),
            (b"echo hello", 5, b"hello\r\n"),
        ], b"LATE\r\n"),
        ("ssh: the rest of an answer past its cap", "ssh", [
            (b"flood 4194304", 5, Status.TOO_LARGE),
            (b"echo hello", 5, b"hello\r\n"),
        ], None),
        ("MML: an answer that comes after the time-out", "mml", [
            (b"LATE:S=1.5;", 0, Status.TIMEOUT),
            (b"DSP:X=1;", 5, b"DSP:X=1;"),
            (b"LST:Y=2;", 0, b"LST:Y=2;"),
        ], None),
        ("MML: a command while the peer is still busy is not sent", "mml", [
            (b"LATE:S=3.5;", 0, Status.TIMEOUT),
            (b"DSP:X=1;", 0, Status.TIMEOUT),
            (b"LST:Y=2;", 5, b"LST:Y=2;"),
        ], None),
        ("MML: the rest of an answer past its cap", "mml", [
            (b"FLOOD:BYTES=4194304;", 5, Status.TOO_LARGE),
            (b"DSP:X=1;", 5, b"DSP:X=1;"),
        ], None),
    ]

    def test_no_command_gets_the_text_of_one_before(self):
        for handle, (what, protocol, steps, pushed) in enumerate(self.CASES, 1):
            with self.subTest(what), self.settings(COMMAND_TIMEOUT="1", MAX_ANSWER=str(CAP)):
                peer = self.serve(PEERS[protocol]())
                session = self.open(protocol, peer.port)
                session.handle = handle
                for text, timeout, expected in steps:
                    if timeout is None:
                        sessions.send_raw(session, text)
                        continue
                    got = self.outcome(session, text, timeout)
                    if isinstance(expected, Status) or protocol != "mml":
                        self.assertEqual(got, expected, text)
                    else:
                        self.assertIsInstance(got, bytes, text)
                        self.assertIn(b"\r\n%%" + expected + b"%%\r\n", got)
                        self.assertEqual(got.count(END), 1, text)
                if pushed is not None:
                    self.assertIn(pushed, b"".join(support.notifications.pushed.get(handle, [])))
                sessions.destroy(session)
                sessions.stop_everything()


class FloodTest(SessionTest):
    def test_output_without_end_fails_at_the_cap_and_is_not_held(self):
        cases = [
            ("telnet", b"flood 0", b"echo hello"),
            ("ssh", b"flood 0", b"echo hello"),
            ("mml", b"FLOOD:BYTES=0;", b"DSP:X=1;"),
        ]
        for protocol, flood, after in cases:
            with self.subTest(protocol), self.settings(COMMAND_TIMEOUT="5", MAX_ANSWER=str(CAP)):
                peer = self.serve(PEERS[protocol]())
                session = self.open(protocol, peer.port)
                before = resident()
                self.assertEqual(self.outcome(session, flood), Status.TOO_LARGE)
                # The flood goes on: the session never comes back in step, and holds nothing of it.
                bound = time.monotonic() + 30
                while peer.flooded < 4 * HELD[protocol] and time.monotonic() < bound:
                    self.assertEqual(self.outcome(session, after, 0.5), Status.TIMEOUT)
                self.assertGreaterEqual(peer.flooded, 4 * HELD[protocol])
                self.assertLess(resident() - before, HELD[protocol])
                sessions.destroy(session)
                sessions.stop_everything()


class SubnegotiationTest(SessionTest):
    def test_the_codec_holds_a_bounded_part_of_a_subnegotiation(self):
        piece = b"x" * 65536
        cases = [
            ("never closed", [bytes((IAC, SB))] + [piece] * 160, b"", b""),
            ("a terminal-type request past the cap is dropped, and the text after it passes",
             [bytes((IAC, SB, TTYPE, TTYPE_SEND))] + [piece] * 16 + [bytes((IAC, SE)) + b"after"], b"after", b""),
            ("a terminal-type request within the cap is answered",
             [bytes((IAC, SB, TTYPE, TTYPE_SEND)), bytes((IAC, SE)) + b"after"], b"after",
             bytes((IAC, SB, TTYPE, 0)) + b"VT100" + bytes((IAC, SE))),
        ]
        for what, pieces, text, reply in cases:
            with self.subTest(what):
                codec = TelnetCodec()
                texts, replies, held = bytearray(), bytearray(), 0
                for data in pieces:
                    out, back = codec.feed(data)
                    texts += out
                    replies += back
                    held = max(held, codec.held)
                self.assertEqual((bytes(texts), bytes(replies)), (text, reply))
                self.assertLessEqual(held, MAX_SUBNEGOTIATION)

    def test_a_peer_that_never_closes_one_does_not_stall_another_session(self):
        with support.Environment(COMMAND_TIMEOUT="2"):
            peer = self.serve(HostileTelnet())
            flooded, healthy = self.open("telnet", peer.port), self.open("telnet", peer.port)
            before = resident()
            self.assertEqual(self.outcome(flooded, b"sb-flood", 0.5), Status.TIMEOUT)
            # Until far more has arrived than the codec may hold.
            bound = time.monotonic() + 30
            while peer.flooded < 4 * HELD["telnet"] and time.monotonic() < bound:
                time.sleep(0.05)
            self.assertGreaterEqual(peer.flooded, 4 * HELD["telnet"])
            self.assertEqual(self.run_command(healthy, b"echo hello"), b"hello\r\n")
            self.assertLess(resident() - before, HELD["telnet"])


class PasswordTest(SessionTest):
    def test_passwords_that_are_not_utf8_reach_the_peer_byte_exact(self):
        secret = b"p\xe4ss\xff\x80w"
        cases = [
            ("telnet login", "telnet", HostileTelnet(password=secret), {}),
            ("telnet privilege switch", "telnet", HostileTelnet(root_password=secret),
             {"password": PASSWORD, "suusername": b"root", "supassword": secret}),
            ("MML login", "mml", HostileMml(password=secret), {}),
            ("ssh login", "ssh", HostileShell(password=secret), {}),
        ]
        for what, protocol, peer, more in cases:
            with self.subTest(what):
                self.serve(peer)
                values = {"password": secret, **more}
                with self.settings():
                    session = self.open(protocol, peer.port, **values)
                self.assertEqual(peer.passwords[-1], secret)
                self.assertIsInstance(self.run_command(session, b"DSP:X=1;" if protocol == "mml" else b"echo hi"),
                                      bytes)
                sessions.destroy(session)


if __name__ == "__main__":
    support.main()
