"""ftp sessions against a server that stalls, trickles, sends without end, refuses what it may
refuse or answers malformed listings: every such call ends with its status and within its
time-out, leaves no worker behind, writes no byte outside its own file and leaves no partial
upload on the server."""
from __future__ import annotations

import contextlib
import json
import threading
from collections.abc import Iterator

import support
from ftp_server import make_certificate
from hostile_ftp import Behaviour, HostileFtp
from zyscript import request, sessions
from zyscript.peers.ftp_session import WORKER_NAME
from zyscript.status import SessionError, Status

# Profiles whose transfers end after a second (commands after the COMMAND_TIMEOUT set below),
# in plain ftp and over TLS.
PROFILE, TLS_PROFILE = "hostile", "hostile-tls"
BIG = bytes(range(1, 256)) * (3 << 12)  # about 3 MiB, no zero byte in it


def workers() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == WORKER_NAME]


class FtpTest(support.FolderTest):
    def setUp(self) -> None:
        super().setUp()
        profiles = self.folder / "profiles"
        profiles.mkdir()
        (profiles / f"{PROFILE}.json").write_text(json.dumps({"transfer_timeout": 1}))
        (profiles / f"{TLS_PROFILE}.json").write_text(json.dumps({"transfer_timeout": 1, "ftp_tls": True}))
        self.certificate = str(self.folder / "server.pem")
        make_certificate(self.certificate)
        self.enterContext(support.Environment(PROFILES=str(profiles), COMMAND_TIMEOUT="1", CA_FILE=self.certificate))

    def tearDown(self) -> None:
        sessions.stop_everything()
        super().tearDown()

    @contextlib.contextmanager
    def logged_in(self, behaviour: Behaviour | None = None, files: dict[str, bytes] | None = None,
                  tls: bool = False, **settings: str) -> Iterator[tuple[HostileFtp, sessions.Session]]:
        with support.Environment(**settings), HostileFtp(behaviour, files, self.certificate) as server:
            values = {"host": "127.0.0.1", "port": server.port, "username": "user", "password": "secret",
                      "strPluginName": TLS_PROFILE if tls else PROFILE}
            session = sessions.Session.of(request.create("ftp", values, []))
            sessions.login(session)
            try:
                yield server, session
            finally:
                sessions.destroy(session)

    def assertFails(self, status: Status, call, *args) -> SessionError:
        with self.assertRaises(SessionError) as caught:
            call(*args)
        self.assertEqual(caught.exception.status, status, str(caught.exception))
        return caught.exception


class TransfersEndedEarly(FtpTest):
    def test_a_timed_out_get_writes_nothing_once_it_has_answered(self) -> None:
        for how, tls in (("trickle", False), ("stall", False), ("stall", True)):
            with self.subTest(retr=how, tls=tls), \
                    self.logged_in(Behaviour(retr=how), {"big": BIG}, tls) as (server, session):
                how = how + ("-tls" if tls else "")
                target = self.folder / f"got-{how}"
                self.assertFails(Status.TIMEOUT, sessions.file_command, session, "Get", b"big", bytes(target))
                self.assertEqual(workers(), [])
                # Files of the host's own, opened once the call has answered: the numbers the
                # transfer's file had are free again.
                mine = [open(self.folder / f"mine-{how}-{i}", "w+b") for i in range(4)]
                try:
                    server.release.set()  # whatever still reads the download gets the rest now
                    self.assertTrue(server.transfer_ended.wait(5))
                    for f in mine:
                        f.seek(0)
                        self.assertEqual(f.read(), b"", f.name)
                finally:
                    for f in mine:
                        f.close()
                self.assertFalse(target.exists())
                self.assertEqual(sorted(p.name for p in self.folder.glob(f"*got-{how}*")), [])
                # The reply that ended the transfer was read: the next command gets its own.
                self.assertEqual(sessions.file_command(session, "Pwd"), b"/")

    def test_an_ended_put_removes_its_partial_file(self) -> None:
        source = self.folder / "source"
        source.write_bytes(bytes(32 << 20))
        for how, status in (("stall", Status.TIMEOUT), ("abort", Status.CONNECTION_LOST)):
            with self.subTest(stor=how), self.logged_in(Behaviour(stor=how)) as (server, session):
                self.assertFails(status, sessions.file_command, session, "Put", bytes(source), b"up/stored")
                self.assertTrue(server.storing.is_set())
                self.assertEqual(sorted(server.files), [])
                self.assertEqual(workers(), [])
                if how == "abort":  # the session is still in step with its server
                    self.assertEqual(sessions.file_command(session, "Pwd"), b"/")

    def test_a_put_ended_by_shut_down_removes_its_partial_file(self) -> None:
        source = self.folder / "source"
        source.write_bytes(bytes(32 << 20))
        with self.logged_in(Behaviour(stor="stall")) as (server, session):
            outcome: list[BaseException] = []

            def put() -> None:
                try:
                    sessions.file_command(session, "Put", bytes(source), b"stored")
                except BaseException as error:  # noqa: B902 - looked at by the test
                    outcome.append(error)

            thread = threading.Thread(target=put)
            thread.start()
            self.assertTrue(server.storing.wait(5))
            self.assertTrue(sessions.stop_everything())
            thread.join(5)
            self.assertFalse(thread.is_alive())
            self.assertEqual(len(outcome), 1)
            self.assertIsInstance(outcome[0], SessionError)
            self.assertEqual(sorted(server.files), [])
            self.assertEqual(workers(), [])


class Listings(FtpTest):
    FILES = {"a": b"1", "bb": b"22"}

    def names(self, entries: list) -> list[bytes]:
        return [entry[0] for entry in entries]

    def test_a_refused_mlsd_or_option_falls_back_to_list(self) -> None:
        for refuse in ({"OPTS": "501 unknown option"}, {"OPTS": "504 not for MLST"},
                       {"MLSD": "550 not here"}):
            with self.subTest(refuse=refuse), self.logged_in(Behaviour(refuse=refuse), self.FILES) as (_, session):
                entries = sessions.list_entries(session, b"")
                self.assertEqual([(e[0], e[2]) for e in entries], [(b"a", 1), (b"bb", 2)])

    def test_a_malformed_entry_is_left_out_alone(self) -> None:
        good = ["type=cdir; .", "type=file;size=1;modify=20240101000000; a", "type=dir;modify=20240101000000; d"]
        for bad in ("type=file;modify=yesterday; bad", "type=file;unix.mode=9z; bad", "type=file;unix.mode=77777; bad",
                    "type=file;size=3;"):
            lines = good[:2] + [bad] + good[2:]
            with self.subTest(line=bad), self.logged_in(Behaviour(mlsd_lines=lines)) as (_, session):
                self.assertEqual(self.names(sessions.list_entries(session, b"")), [b"a", b"d"])
                self.assertEqual(session.peer.skipped, 1)

    def test_an_endless_listing_fails_at_its_cap(self) -> None:
        cases = [("List", {}), ("List, MLSD refused", {"MLSD": "500 no"}), ("Dir", {}), ("Ls", {})]
        for name, refuse in cases:
            with self.subTest(name), self.logged_in(Behaviour(listing="endless", refuse=refuse),
                                                    MAX_LISTING=str(1 << 20)) as (server, session):
                if name.startswith("List"):
                    self.assertFails(Status.TOO_LARGE, sessions.list_entries, session, b"")
                else:
                    self.assertFails(Status.TOO_LARGE, sessions.file_command, session, name, b"")
                self.assertTrue(server.data_closed.wait(2))
                self.assertEqual(workers(), [])

    def test_an_endless_reply_fails_at_its_cap(self) -> None:
        for command in ("PWD", "OPTS", "SYST"):
            with self.subTest(command), self.logged_in(Behaviour(endless_reply={command}),
                                                       MAX_ANSWER=str(256 << 10)) as (server, session):
                if command == "OPTS":
                    self.assertFails(Status.TOO_LARGE, sessions.list_entries, session, b"")
                else:
                    self.assertFails(Status.TOO_LARGE, sessions.file_command, session,
                                     {"PWD": "Pwd", "SYST": "System"}[command])
                # The rest of the reply would answer the next command: the connection is dropped.
                self.assertTrue(server.control_closed.wait(2))
                self.assertFails(Status.NOT_CONNECTED, sessions.file_command, session, "Pwd")

    def test_a_timed_out_listing_or_reply_leaves_nothing_reading(self) -> None:
        for behaviour, closed in ((Behaviour(listing="trickle"), "data_closed"),
                                  (Behaviour(trickle_reply={"OPTS"}), "control_closed")):
            with self.subTest(closed), self.logged_in(behaviour) as (server, session):
                self.assertFails(Status.TIMEOUT, sessions.list_entries, session, b"")
                self.assertTrue(getattr(server, closed).wait(2))
                self.assertEqual(workers(), [])


class DownloadsPastTheirSize(FtpTest):
    def test_a_get_fails_past_what_it_may_hold(self) -> None:
        cases = [  # what the server announces (-1: nothing), how it sends, the download cap
            ("more than announced", Behaviour(announce=1000), "0"),
            ("without end, no size announced", Behaviour(announce=-1, retr="endless"), str(1 << 20)),
            ("announced past the cap", Behaviour(), str(1 << 20)),
        ]
        for name, behaviour, cap in cases:
            with self.subTest(name), self.logged_in(behaviour, {"big": BIG}, MAX_DOWNLOAD=cap) as (_, session):
                target = self.folder / "got"
                self.assertFails(Status.TOO_LARGE, sessions.file_command, session, "Get", b"big", bytes(target))
                self.assertEqual([p.name for p in self.folder.iterdir() if "got" in p.name], [])
                self.assertEqual(workers(), [])


if __name__ == "__main__":
    support.main()
