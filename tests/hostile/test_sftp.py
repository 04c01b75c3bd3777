"""sftp sessions against servers that tell a wrong size, answer more than asked, list without end,
fail, stall or re-key in the middle of a transfer, and transfers stopped half-way."""
from __future__ import annotations

import dataclasses
import os
import stat
import threading
import time
from pathlib import Path
from typing import Any

import support
from hostile_ssh import Behaviour, HostileSsh

from zyscript import request, sessions
from zyscript.peers import sftp_session
from zyscript.status import SessionError, Status

MiB = 1 << 20


def content(size: int) -> bytes:
    return bytes(range(251)) * (size // 251) + b"e" * (size % 251)


class SftpTest(support.FolderTest):
    def setUp(self) -> None:
        super().setUp()
        self.remote = self.folder / "remote"
        self.local = self.folder / "local"
        self.remote.mkdir()
        self.local.mkdir()
        self.environment = support.Environment(KNOWN_HOSTS=str(self.folder / "known_hosts"), ACCEPT_NEW_HOSTKEYS="1")
        self.environment.__enter__()

    def tearDown(self) -> None:
        sessions.stop_everything()
        self.environment.__exit__()
        super().tearDown()

    def behaviour(self, **values: Any) -> Behaviour:
        return Behaviour(root=self.remote, **values)

    def session(self, server: HostileSsh, transfer_timeout: float | None = None) -> sessions.Session:
        session = sessions.Session.of(request.create("sftp", server.login(), []))
        if transfer_timeout is not None:
            session.profile = dataclasses.replace(session.profile, transfer_timeout=transfer_timeout)
        sessions.login(session)
        return session

    def get(self, session: sessions.Session, name: str) -> Path:
        target = self.local / name
        self.assertIs(sessions.file_command(session, "Get", b"/" + name.encode(), bytes(target)), True)
        return target

    def assert_fails(self, status: Status, work: Any, *args: Any) -> None:
        with self.assertRaises(SessionError) as caught:
            work(*args)
        self.assertEqual(caught.exception.status, status, caught.exception)

    def assert_nothing_left(self, folder: Path) -> None:
        self.assertEqual(sorted(p.name for p in folder.iterdir()), [])


class Get(SftpTest):
    def test_the_file_as_it_is_read_not_as_stat_says(self) -> None:
        data = content(700_001)
        (self.remote / "file").write_bytes(data)
        cases = [
            ("the size stat tells", self.behaviour(), data),
            ("size 0 in stat, content read", self.behaviour(zero_size=True), data),
            ("an empty file", self.behaviour(), b""),
            ("an empty file, size 0 in stat", self.behaviour(zero_size=True), b""),
        ]
        for name, behaviour, expected in cases:
            with self.subTest(name), HostileSsh(behaviour) as server:
                (self.remote / "file").write_bytes(expected)
                session = self.session(server)
                got = self.get(session, "file")
                self.assertEqual(got.read_bytes(), expected)
                got.unlink()

    def test_an_answer_longer_than_asked_fails(self) -> None:
        (self.remote / "file").write_bytes(content(300_000))
        cases = [
            ("one byte more", self.behaviour(read_extra=1)),
            ("a block more", self.behaviour(read_extra=255 * 1024)),
            # Refused before it arrives: held, it would pass the process's memory bound.
            ("one packet of 3 GiB", self.behaviour(huge_answer=3 << 30)),
        ]
        for name, behaviour in cases:
            with self.subTest(name), HostileSsh(behaviour) as server:
                session = self.session(server, transfer_timeout=20)
                self.assert_fails(Status.REMOTE_ERROR, self.get, session, "file")
                self.assert_nothing_left(self.local)

    def test_a_download_past_its_cap_fails(self) -> None:
        (self.remote / "file").write_bytes(content(3 * MiB))
        cases = [
            ("stat tells a size past the cap", self.behaviour(), str(MiB), Status.TOO_LARGE),
            ("size 0 in stat, content past the cap", self.behaviour(zero_size=True), str(MiB), Status.TOO_LARGE),
            ("the cap is the file's size", self.behaviour(zero_size=True), str(3 * MiB), Status.OK),
        ]
        for name, behaviour, cap, status in cases:
            with self.subTest(name), support.Environment(MAX_DOWNLOAD=cap), HostileSsh(behaviour) as server:
                session = self.session(server)
                if status is Status.OK:
                    self.assertEqual(self.get(session, "file").stat().st_size, 3 * MiB)
                    (self.local / "file").unlink()
                else:
                    self.assert_fails(status, self.get, session, "file")
                self.assert_nothing_left(self.local)


    def test_a_private_remote_file_stays_private(self) -> None:
        cases = [("owner only", 0o600, 0o600), ("readable by all", 0o644, 0o644), ("a group's, executable", 0o750, 0o640)]
        with support.umask(0o022), HostileSsh(self.behaviour()) as server:
            session = self.session(server)
            for name, remote_mode, local_mode in cases:
                with self.subTest(name):
                    (self.remote / name).write_bytes(b"secret")
                    os.chmod(self.remote / name, remote_mode)
                    got = self.get(session, name)
                    # Never wider than the remote file, nor than the umask lets a new file be.
                    self.assertEqual(stat.S_IMODE(got.stat().st_mode), local_mode)


class Listing(SftpTest):
    def test_an_endless_listing_stops_at_its_cap(self) -> None:
        cases = [("the default cap", None), ("a cap of 1 MiB", str(MiB))]
        calls = [("List", lambda s: sessions.list_entries(s, b"/")),
                 ("Ls", lambda s: sessions.file_command(s, "Ls", b"/")),
                 ("Dir", lambda s: sessions.file_command(s, "Dir", b"/"))]
        for name, cap in cases:
            for call, work in calls if cap else calls[:1]:
                environment = support.Environment(**({"MAX_LISTING": cap} if cap else {}))
                with self.subTest(f"{call}, {name}"), environment, HostileSsh(self.behaviour(endless_listing=True)) as server:
                    session = self.session(server)
                    session.profile = dataclasses.replace(session.profile, command_timeout=15)
                    self.assert_fails(Status.TOO_LARGE, work, session)
                    # The session goes on.
                    self.assertEqual(sessions.file_command(session, "Pwd"), b"/")


class Put(SftpTest):
    def put(self, session: sessions.Session, size: int) -> None:
        source = self.local / "source"
        source.write_bytes(content(size))
        sessions.file_command(session, "Put", bytes(source), b"/target")

    def assert_no_temporary(self, within: float = 0.0) -> None:
        deadline = time.monotonic() + within
        while True:
            left = sorted(p.name for p in self.remote.iterdir())
            if left == [] or time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        self.assertEqual(left, [])

    def test_a_failed_put_leaves_no_temporary(self) -> None:
        cases = [
            ("a write fails", self.behaviour(fail_write_at=MiB), None, Status.REMOTE_ERROR),
            ("the rename is refused", self.behaviour(refuse_rename=True), None, Status.REMOTE_ERROR),
            # The server answers nothing past 1 MiB for 3 s; the transfer's time is 1 s.
            ("a time-out", self.behaviour(stall_write_at=MiB, stall_seconds=3), 1.0, Status.TIMEOUT),
        ]
        for name, behaviour, timeout, status in cases:
            with self.subTest(name), HostileSsh(behaviour) as server:
                session = self.session(server, timeout)
                self.assert_fails(status, self.put, session, 4 * MiB)
                # The temporary goes when the server answers again.
                self.assert_no_temporary(within=10)

    def test_a_put_stopped_by_shutdown_leaves_no_temporary(self) -> None:
        with HostileSsh(self.behaviour(write_delay=0.01)) as server:
            session = self.session(server)
            failures: list[BaseException] = []

            def put() -> None:
                try:
                    self.put(session, 32 * MiB)
                except BaseException as error:  # noqa: B902 - reported to the test
                    failures.append(error)

            worker = threading.Thread(target=put)
            worker.start()
            deadline = time.monotonic() + 10
            while session.peer.progress.read()[1] < 2 * MiB and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(sorted(p.name for p in self.remote.iterdir()), [".target.part"])
            self.assertTrue(sessions.stop_everything())
            worker.join(10)
            self.assertFalse(worker.is_alive())
            self.assertEqual(len(failures), 1)
            self.assert_no_temporary()


class Rekey(SftpTest):
    def test_transfers_survive_rekeys_of_a_host_accepted_as_new(self) -> None:
        """The server re-keys every 256 KiB it sends and every 0.2 s: several times in each
        transfer."""
        behaviour = self.behaviour(rekey_bytes=256 << 10, rekey_seconds=0.2, write_delay=0.02)
        data = content(8 * MiB + 3)
        with HostileSsh(behaviour) as server:
            session = self.session(server)
            source = self.local / "source"
            source.write_bytes(data)
            for name, work in [
                ("put", lambda: sessions.file_command(session, "Put", bytes(source), b"/copy")),
                ("get", lambda: sessions.file_command(session, "Get", b"/copy", bytes(self.local / "back"))),
            ]:
                with self.subTest(name):
                    self.assertIs(work(), True)
            self.assertEqual((self.remote / "copy").read_bytes(), data)
            self.assertEqual((self.local / "back").read_bytes(), data)


class StoppedGet(SftpTest):
    def test_no_write_after_the_local_file_closed(self) -> None:
        """Reads are answered slowly, many in flight, when the get ends by its time-out or by the
        module's shut-down: none of them may write once the local file is closed."""
        (self.remote / "file").write_bytes(content(16 * MiB))
        late: list[int] = []

        class Watched(sftp_session.Transfer):  # type: ignore[misc, valid-type]
            closed = False

            def write_at(self, data: bytes, offset: int) -> None:
                if self.closed:
                    late.append(offset)
                super().write_at(data, offset)

            async def __aexit__(self, *exc: Any) -> None:
                self.closed = True
                await super().__aexit__(*exc)

        original = sftp_session.Transfer
        sftp_session.Transfer = Watched
        self.addCleanup(setattr, sftp_session, "Transfer", original)
        for name in ["time-out", "shut-down"]:
            with self.subTest(name), HostileSsh(self.behaviour(read_delay=0.05)) as server:
                session = self.session(server, 1.0 if name == "time-out" else None)
                if name == "time-out":
                    self.assert_fails(Status.TIMEOUT, self.get, session, "file")
                else:
                    stopper = threading.Timer(1.0, sessions.stop_everything)
                    stopper.start()
                    self.assertRaises(SessionError, self.get, session, "file")
                    stopper.join()
                time.sleep(0.5)  # reads answered after the end would have arrived by now
                self.assertEqual(late, [])
                self.assert_nothing_left(self.local)


if __name__ == "__main__":
    support.main()
