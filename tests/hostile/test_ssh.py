"""ssh sessions against servers that offer only old algorithms, re-key often, and against
known-hosts files as users leave them: without a last line end, symlinked, with their own mode,
written by several processes at once."""
from __future__ import annotations

import os
import stat
import subprocess
import sys

import support
from hostile_ssh import Behaviour, HostileSsh

from zyscript import request, sessions
from zyscript.status import SessionError, Status


def entry(server: HostileSsh) -> str:
    return f"[127.0.0.1]:{server.port} {server.host_key.export_public_key().decode().strip()}"


class SshTest(support.FolderTest):
    def setUp(self) -> None:
        super().setUp()
        self.known_hosts = self.folder / "known_hosts"

    def tearDown(self) -> None:
        sessions.stop_everything()
        super().tearDown()

    def log_in(self, server: HostileSsh, accept_new: bool, protocol: str = "ssh") -> sessions.Session:
        with support.Environment(KNOWN_HOSTS=str(self.known_hosts), ACCEPT_NEW_HOSTKEYS="1" if accept_new else "0"):
            session = sessions.Session.of(request.create(protocol, server.login(), []))
            try:
                sessions.login(session)
            except BaseException:
                sessions.destroy(session)
                raise
        return session

    def assert_logs_in(self, server: HostileSsh, accept_new: bool) -> None:
        session = self.log_in(server, accept_new)
        try:
            self.assertEqual(sessions.run(session, b"echo alive"), b"alive\r\n")
        finally:
            sessions.destroy(session)


class Algorithms(SshTest):
    def test_only_what_current_openssh_accepts(self) -> None:
        cases = [
            ("current algorithms", Behaviour(), True),
            ("an ssh-rsa host key signed with SHA-1 only", Behaviour(host_key="ssh-rsa", host_key_signatures=("ssh-rsa",)), False),
            ("an rsa host key with SHA-2 signatures", Behaviour(host_key="ssh-rsa"), True),
            ("the SHA-1 group 14 key exchange only", Behaviour(kex=("diffie-hellman-group14-sha1",)), False),
            ("the SHA-1 group 1 key exchange only", Behaviour(kex=("diffie-hellman-group1-sha1",)), False),
        ]
        for name, behaviour, accepted in cases:
            with self.subTest(name), HostileSsh(behaviour) as server:
                self.known_hosts.unlink(missing_ok=True)
                if accepted:
                    self.assert_logs_in(server, accept_new=True)
                    continue
                with self.assertRaises(SessionError) as caught:
                    self.log_in(server, accept_new=True)
                self.assertEqual(caught.exception.status, Status.REMOTE_ERROR)
                # Nothing was agreed on, so nothing is trusted.
                self.assertFalse(self.known_hosts.exists())


class KnownHosts(SshTest):
    def test_a_new_host_is_added_on_a_line_of_its_own(self) -> None:
        """The host already there and the one added both log in afterwards, without accepting
        anything new; the file keeps its mode."""
        cases = [
            ("the last line has no line end", "", 0o600),
            ("the last line ends", "\n", 0o644),
            ("a comment line without its end", "\n# kept", 0o640),
        ]
        for name, tail, mode in cases:
            with self.subTest(name), HostileSsh(Behaviour()) as known, HostileSsh(Behaviour()) as new:
                self.known_hosts.write_text(entry(known) + tail)
                self.known_hosts.chmod(mode)
                self.assert_logs_in(new, accept_new=True)
                lines = self.known_hosts.read_text().split("\n")
                self.assertEqual(lines[0], entry(known))
                self.assertEqual(lines[-2:], [entry(new), ""])
                self.assertEqual(stat.S_IMODE(self.known_hosts.stat().st_mode), mode)
                self.assert_logs_in(known, accept_new=False)
                self.assert_logs_in(new, accept_new=False)

    def test_a_symlinked_file_is_written_where_it_points(self) -> None:
        """The link stays a link; the file it points to gets the entry (and is made when it is
        not there yet), the lock beside it."""
        for name, there in [("the target exists", True), ("the target is not there yet", False)]:
            with self.subTest(name), HostileSsh(Behaviour()) as known, HostileSsh(Behaviour()) as new:
                elsewhere = self.folder / ("shared" if there else "not-yet")
                elsewhere.mkdir()
                target = elsewhere / "hosts"
                before = f"{entry(known)}\n" if there else ""
                if there:
                    target.write_text(entry(known))
                self.known_hosts.unlink(missing_ok=True)
                self.known_hosts.symlink_to(target)
                self.assert_logs_in(new, accept_new=True)
                self.assertTrue(self.known_hosts.is_symlink())
                self.assertEqual(target.read_text(), f"{before}{entry(new)}\n")
                self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), ["hosts", "hosts.lock"])
                self.assert_logs_in(new, accept_new=False)

    def test_untrusted_keys_are_refused_and_leave_the_file_as_it_was(self) -> None:
        """Only the file the settings name counts: not the user's own ~/.ssh/known_hosts either."""
        home = self.folder / "home"
        (home / ".ssh").mkdir(parents=True)
        saved = os.environ.get("HOME")
        os.environ["HOME"] = str(home)

        def restore() -> None:
            if saved is None:
                os.environ.pop("HOME", None)
            else:
                os.environ["HOME"] = saved

        self.addCleanup(restore)
        with HostileSsh(Behaviour()) as server, HostileSsh(Behaviour()) as other:
            changed = entry(other).replace(f":{other.port}", f":{server.port}")
            (home / ".ssh" / "known_hosts").write_text(entry(server) + "\n")
            cases = [
                ("an unknown host, new keys not accepted", "", False),
                ("no file yet, the host trusted in ~/.ssh only", None, False),
                ("a host whose key changed", changed + "\n", True),
            ]
            for name, contents, accept_new in cases:
                with self.subTest(name):
                    self.known_hosts.unlink(missing_ok=True)
                    if contents is not None:
                        self.known_hosts.write_text(contents)
                    with self.assertRaises(SessionError) as caught:
                        self.log_in(server, accept_new)
                    self.assertEqual(caught.exception.status, Status.HOST_KEY_REJECTED)
                    if contents is None:
                        self.assertFalse(self.known_hosts.exists())
                    else:
                        self.assertEqual(self.known_hosts.read_text(), contents)

    def test_processes_adding_at_once_keep_every_entry(self) -> None:
        self.known_hosts.write_text("# hosts\n")
        adder = (
            "import sys\n"
            "from zyscript.peers import known_hosts\n"
            "path, who = sys.argv[1], sys.argv[2]\n"
            "for n in range(25):\n"
            "    known_hosts.add(path, f'host-{who}-{n} ssh-ed25519 AAAA', lambda _: known_hosts.Verdict.UNKNOWN, 30)\n"
        )
        env = {**os.environ, "PYTHONPATH": str(support.ROOT / "script")}
        children = [subprocess.Popen([sys.executable, "-c", adder, str(self.known_hosts), str(who)], env=env)
                    for who in range(6)]
        for child in children:
            self.assertEqual(child.wait(60), 0)
        lines = self.known_hosts.read_text().splitlines()
        self.assertEqual(len(lines), 1 + 6 * 25)
        self.assertEqual(set(lines[1:]), {f"host-{w}-{n} ssh-ed25519 AAAA" for w in range(6) for n in range(25)})


class Rekey(SshTest):
    def test_a_host_accepted_as_new_survives_its_rekeys(self) -> None:
        """The server re-keys every 64 KiB it sends; the shell's answers are several times that."""
        with HostileSsh(Behaviour(rekey_bytes=64 << 10)) as server:
            session = self.log_in(server, accept_new=True)
            try:
                for _ in range(4):
                    answer = sessions.run(session, b"big 300000")
                    self.assertEqual(len(answer), 300000)
                self.assertEqual(sessions.run(session, b"echo alive"), b"alive\r\n")
            finally:
                sessions.destroy(session)
            self.assertEqual(self.known_hosts.read_text(), entry(server) + "\n")


if __name__ == "__main__":
    support.main()
