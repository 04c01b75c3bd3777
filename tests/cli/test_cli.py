"""The command-line host against the loopback test servers (run under tests/peers/with_peers.py,
with ZY_CLI naming the program)."""
from __future__ import annotations

import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "peers"))
from hostile_quiet_ftp import QuietFtpServer  # noqa: E402

CLI = os.environ["ZY_CLI"]
PEER = {name[len("ZY_PEER_"):].lower(): value for name, value in os.environ.items() if name.startswith("ZY_PEER_")}
TIMEOUT = 60


def run(*args: str, password: str | None = None, cwd: str | None = None, stdin: str = "",
        env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    environment = {**os.environ, **(env or {})}
    environment.pop("ZYPROTOCOL_PASSWORD", None)
    if password is not None:
        environment["ZYPROTOCOL_PASSWORD"] = password
    return subprocess.run([CLI, *args], input=stdin, capture_output=True, text=True, cwd=cwd, env=environment,
                          timeout=TIMEOUT, errors="replace")


def target() -> list[str]:
    return ["-i", PEER["client_key"], f"{PEER['user']}@127.0.0.1:{PEER['target_port']}"]


def random_file(path: Path, size: int) -> bytes:
    data = os.urandom(size) + b"\n\r\n"
    path.write_bytes(data)
    return data


def wait_or_kill(pid: int, timeout: float = 10.0) -> int | None:
    """The exit status of child `pid`; None (and the child killed) when it did not end in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def on_terminal(command: list[str], cwd: str | None = None, env: dict[str, str | None] | None = None,
                answer: Callable[[bytes], bytes | None] | None = None) -> tuple[int | None, bytes]:
    """Runs `command` on a terminal of its own (its controlling one): its exit status and all it
    drew there. A variable None in `env` is removed. After each piece drawn, `answer(all drawn so
    far)` may give what to type."""
    pid, terminal = pty.fork()
    if pid == 0:  # the child, on the new terminal
        if cwd:
            os.chdir(cwd)
        environment = {**os.environ, **(env or {})}
        os.execve(command[0], command, {k: v for k, v in environment.items() if v is not None})
    drawn = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 0.5)
        try:
            chunk = os.read(terminal, 65536) if ready else b""
        except OSError:  # the terminal's other side closed
            break
        if ready and not chunk:
            break
        drawn += chunk
        typed = answer(drawn) if answer else None
        if typed:
            os.write(terminal, typed)
    status = wait_or_kill(pid)
    os.close(terminal)
    return status, drawn


class Commands(unittest.TestCase):
    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp(prefix="zy-cli-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_exec_prints_each_commands_output_and_json_carries_them(self) -> None:
        done = run("exec", *target(), "echo first", "echo second")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.replace("\r\n", "\n"), "first\nsecond\n")
        done = run("--json", "exec", *target(), "printf 'a\"b\\\\c'")
        self.assertEqual(done.returncode, 0, done.stderr)
        answer = json.loads(done.stdout)
        self.assertEqual(answer["results"], [{"command": "printf 'a\"b\\\\c'", "output": 'a"b\\c'}])
        # Bytes that are not UTF-8, and control characters, still make valid JSON.
        done = run("--json", "exec", *target(), "printf 'x\\377\\001y\\303\\251'")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["results"][0]["output"], "x\ufffd\x01y\u00e9")

    def test_sessions_of_each_kind_with_passwords_from_the_environment(self) -> None:
        cases = [
            ("ssh device", ["exec", f"operator@127.0.0.1:{PEER['scripted_port']}", "whoami"], "op-secret", "operator"),
            ("telnet", ["exec", "--protocol", "telnet", f"tester@127.0.0.1:{PEER['telnet_port']}", "echo via-telnet"],
             "telnet-secret", "via-telnet"),
            ("mml", ["exec", "--protocol", "mml", f"admin@127.0.0.1:{PEER['mml_port']}", 'LST NE:NAME="x";'],
             "mml-secret", "RETCODE = 0"),
        ]
        for name, args, password, expected in cases:
            with self.subTest(name):
                done = run(*args, password=password)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(expected, done.stdout)
                self.assertNotIn(password, done.stdout + done.stderr)

    def test_failures_are_one_line_and_an_exit_status_of_their_kind(self) -> None:
        device = f"operator@127.0.0.1:{PEER['scripted_port']}"
        cases = [
            ("wrong password", ["exec", device, "whoami"], "wrong", 3, "status 3 (authentication failed)"),
            ("unknown host key", ["exec", "--known-hosts", str(self.work / "none"), device, "whoami"], "op-secret", 4,
             "status 4 (host key rejected"),
            ("bad protocol", ["exec", "--protocol", "gopher", device, "x"], None, 72, "LIBERR_BAD_PROTOCOL (1026)"),
            ("no such option", ["exec", "--password", "x", device, "whoami"], None, 64, "unknown option --password"),
            ("missing file", ["http", "get", f"http://127.0.0.1:{PEER['http_port']}/none.bin",
                              str(self.work / "none.bin")], None, 69, "failed"),
        ]
        for name, args, password, status, message in cases:
            with self.subTest(name):
                done = run(*args, password=password)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)

    def test_a_failing_exec_with_json_gives_the_results_so_far_the_error_and_the_exit_status(self) -> None:
        done = run("--json", "exec", "--timeout", "1", *target(), "echo first", "sleep 5", "echo never")
        self.assertEqual(done.returncode, 80, done.stderr)
        answer = json.loads(done.stdout)  # one object: the results so far and the failure
        self.assertEqual([(r["command"], r["output"].strip()) for r in answer["results"]], [("echo first", "first")])
        self.assertIn('command "sleep 5" failed: LIBERR_SCRIPT_FAILED', answer["error"])
        self.assertEqual(answer["exit_status"], done.returncode)
        self.assertEqual(done.stderr.strip(), "zyprotocol: " + answer["error"])

    def test_a_password_typed_at_the_prompt_is_not_echoed(self) -> None:
        answered = []

        def answer(drawn: bytes) -> bytes | None:
            if answered or b"Password for operator@127.0.0.1" not in drawn:
                return None
            answered.append(True)
            return b"op-secret\n"

        status, drawn = on_terminal([CLI, "exec", "-P", f"operator@127.0.0.1:{PEER['scripted_port']}", "whoami"],
                                    env={"ZYPROTOCOL_PASSWORD": None}, answer=answer)
        self.assertEqual(status, 0, drawn)
        self.assertIn(b"operator", drawn.split(b"Password for", 1)[1])
        self.assertNotIn(b"op-secret", drawn)

    def test_every_command_has_help(self) -> None:
        for command in (["exec"], ["shell"], ["sftp"], ["ftp"], ["http"], ["check-script"], []):
            with self.subTest(command):
                done = run(*command, "--help")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage: zyprotocol", done.stdout)

    def test_a_jump_host_carries_the_session(self) -> None:
        jump_log = Path(PEER["known_hosts"]).with_name("jump.log")
        before = jump_log.read_text().count("Accepted publickey")
        done = run("exec", "-J", f"{PEER['user']}@127.0.0.1:{PEER['jump_port']}", *target(), "echo via-jump")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "via-jump")
        self.assertEqual(jump_log.read_text().count("Accepted publickey"), before + 1)

    def test_shell_streams_what_a_raw_command_receives(self) -> None:
        done = run("shell", *target(), stdin="for i in 1 2 3; do echo tick-$i; sleep 0.2; done\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([line for line in done.stdout.replace("\r", "").split("\n") if line.startswith("tick-")],
                         ["tick-1", "tick-2", "tick-3"])

    def test_a_shell_on_a_terminal_shows_a_typed_line_once(self) -> None:
        script = [b"echo one-$((40 + 2))\n", b"\x04"]  # a command at a prompt, then the end of input

        def answer(drawn: bytes) -> bytes | None:
            return script.pop(0) if script and drawn.rstrip().endswith(b"zy$") else None

        status, drawn = on_terminal([CLI, "shell", *target()], answer=answer)
        self.assertEqual(status, 0, drawn)
        self.assertIn(b"one-42", drawn)
        self.assertEqual(drawn.count(b"echo one-$((40 + 2))"), 1, drawn)

    def test_debug_writes_the_librarys_lines_to_standard_error(self) -> None:
        quiet = run("exec", *target(), "true")
        loud = run("--debug", "exec", *target(), "true")
        self.assertEqual((quiet.returncode, loud.returncode), (0, 0))
        self.assertEqual(quiet.stderr, "")
        self.assertIn("initializePython", loud.stderr)


class FileCommands(unittest.TestCase):
    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp(prefix="zy-cli-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def sessions(self) -> list[tuple[str, list[str], str, str | None]]:
        """(name, the command and target, the remote folder, password) for sftp and ftp."""
        ftp_folder = Path(PEER["ftp_root"]) / self.work.name
        ftp_folder.mkdir()
        remote = self.work / "remote"
        remote.mkdir()
        return [("sftp", ["sftp", *target()], str(remote), None),
                ("ftp", ["ftp", f"ftpuser@127.0.0.1:{PEER['ftp_port']}"], "/" + self.work.name, "ftp-secret")]

    def test_put_list_get_and_exists(self) -> None:
        for name, session, folder, password in self.sessions():
            with self.subTest(name):
                data = random_file(self.work / f"{name}.bin", 3 << 20)
                done = run(*session, "put", f"{name}.bin", f"{folder}/up.bin", password=password, cwd=str(self.work))
                self.assertEqual(done.returncode, 0, done.stderr)
                done = run("--json", *session, "list", folder, password=password)
                self.assertEqual(done.returncode, 0, done.stderr)
                entries = json.loads(done.stdout)["entries"]
                self.assertEqual([(e["name"], e["size"]) for e in entries], [("up.bin", len(data))])
                # A get after the listing: byte for byte what was put.
                done = run(*session, "get", f"{folder}/up.bin", f"{name}.back", password=password, cwd=str(self.work))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual((self.work / f"{name}.back").read_bytes(), data)
                self.assertEqual(run(*session, "exists", f"{folder}/up.bin", password=password).returncode, 0)
                missing = run(*session, "exists", f"{folder}/gone.bin", password=password)
                self.assertEqual((missing.returncode, missing.stdout), (1, "no\n"))

    def test_transfers_draw_their_progress_on_a_terminal(self) -> None:
        for name, session, folder, password in self.sessions():
            with self.subTest(name):
                data = random_file(self.work / f"{name}.bin", 64 << 20)
                env = {"ZYPROTOCOL_PASSWORD": password} if password else {}
                for args in (["put", f"{name}.bin", f"{folder}/up.bin"], ["get", f"{folder}/up.bin", f"{name}.back"]):
                    status, drawn = on_terminal([CLI, *session, *args], str(self.work), env)
                    text = drawn.decode(errors="replace")
                    self.assertEqual(status, 0, text)
                    self.assertIn("100% [=====", text)
                    self.assertIn("64.0 MiB / 64.0 MiB", text)
                self.assertEqual((self.work / f"{name}.back").read_bytes(), data)

    def test_ctrl_c_during_a_get_ends_it_and_leaves_no_part(self) -> None:
        _, session, folder, _ = self.sessions()[0]  # sftp
        random_file(Path(folder) / "big.bin", 512 << 20)
        local = self.work / "local"
        local.mkdir()
        process = subprocess.Popen([CLI, *session, "get", f"{folder}/big.bin", "big.bin"], cwd=str(local),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        def arrived() -> int:
            try:
                return sum(p.stat().st_size for p in local.iterdir())
            except FileNotFoundError:  # renamed meanwhile
                return 0

        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and arrived() < (16 << 20):
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 130, errors)
        self.assertIn("interrupted", errors)
        self.assertEqual(list(local.iterdir()), [])

    def test_a_table_listing_and_a_refused_command(self) -> None:
        for name, session, folder, password in self.sessions():
            with self.subTest(name):
                (self.work / "remote" / "a.txt").write_text("abc")
                if name == "ftp":
                    (Path(PEER["ftp_root"]) / self.work.name / "a.txt").write_text("abc")
                done = run(*session, "list", folder, password=password)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, r"^-rw\S+ +3  \d{4}-\d\d-\d\d \d\d:\d\d  a\.txt\n$")
                done = run(*session, "rm", f"{folder}/not-there", password=password)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("rm " + folder + "/not-there failed", done.stderr)


    def test_a_failed_listing_is_reported_never_an_empty_one(self) -> None:
        for name, session, folder, password in self.sessions():
            for command, status in (("list", 80), ("ls", 69), ("dir", 69)):
                with self.subTest(f"{name} {command}"):
                    done = run(*session, command, f"{folder}/missing", password=password)
                    self.assertEqual((done.returncode, done.stdout), (status, ""), done.stderr)
                    self.assertIn(f"{command} {folder}/missing failed", done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
            with self.subTest(f"{name} list --json"):
                done = run("--json", *session, "list", f"{folder}/missing", password=password)
                self.assertEqual(json.loads(done.stdout), {"error": done.stderr.strip()[len("zyprotocol: "):],
                                                           "exit_status": 80})
                self.assertIn("LIBERR_SCRIPT_FAILED", done.stderr)

    def test_a_server_that_stops_answering_fails_the_question_and_the_listing(self) -> None:
        with QuietFtpServer() as server:
            session = ["ftp", f"ftpuser@127.0.0.1:{server.port}"]
            quick = {"ZYPROTOCOL_COMMAND_TIMEOUT": "1"}
            for args in (["exists", "/there"], ["--json", "exists", "/there"], ["list", "/"], ["ls", "/"]):
                with self.subTest(args):
                    json_out = args[0] == "--json"
                    command = args[1:] if json_out else args
                    done = run(*(["--json"] if json_out else []), *session, *command, password="x", env=quick)
                    self.assertNotIn(done.returncode, (0, 1), done.stdout + done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                    self.assertIn(f"{' '.join(command)} failed", done.stderr)
                    if json_out:
                        self.assertEqual(json.loads(done.stdout)["exit_status"], done.returncode)
                    else:
                        self.assertEqual(done.stdout, "")
            self.assertIn(b"MLST /there", server.unanswered)

    def test_remote_names_on_a_terminal_show_control_characters_as_escapes(self) -> None:
        _, session, folder, _ = self.sessions()[0]  # sftp: the server lists the names this folder holds
        held = os.fsencode(folder)
        # A name as the folder holds it, and as a terminal shows it.
        names = {b"red\x1b[31mtext": r"red\x1b[31mtext", b"\xc2\x9bC1": r"\u009bC1", b"tab\there\\": r"tab\there\\",
                 b"lone\x9b\x7fdel": r"lone\x9b\x7fdel",
                 b"two\r\n-rw-r--r--  1  2026-01-01 00:00  fake": r"two\r\n-rw-r--r--  1  2026-01-01 00:00  fake"}
        sub = os.path.join(held, b"sub\x07\x1b]0;title\nline")
        os.mkdir(sub)
        for raw in [*names, os.path.join(sub, b"in\x1b[2Jside")]:
            with open(os.path.join(held, raw), "wb") as file:
                file.write(b"x")
        shown_sub = r"sub\x07\x1b]0;title\nline"
        raw_control = rb"[\x00-\x09\x0b\x0c\x0e-\x1f\x7f\x9b]|\xc2[\x80-\x9f]|\r(?!\n)"
        status, drawn = on_terminal([CLI, *session, "list", folder])
        self.assertEqual(status, 0, drawn)
        self.assertNotRegex(drawn, raw_control)
        lines = [line for line in drawn.decode(errors="replace").split("\r\n") if line]
        self.assertEqual(len(lines), len(names) + 1, lines)  # one line for each entry
        for shown in [*names.values(), shown_sub]:
            self.assertEqual(sum(line.endswith("  " + shown) for line in lines), 1, (shown, lines))
        for args, expected in ((["cd", os.fsdecode(sub)], f"/{shown_sub}\r\n"),
                               (["ls", os.fsdecode(sub)], "\r\n" + r"in\x1b[2Jside" + "\r\n")):
            with self.subTest(args[0]):
                status, drawn = on_terminal([CLI, *session, *args])
                self.assertEqual(status, 0, drawn)
                self.assertNotRegex(drawn, raw_control)
                self.assertTrue(("\r\n" + drawn.decode()).endswith(expected), drawn)
        # Piped and with --json: the names as they are.
        piped = subprocess.run([CLI, *session, "list", folder], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertIn(b"  red\x1b[31mtext\n", piped.stdout)
        listed = json.loads(run("--json", *session, "list", folder).stdout)["entries"]
        self.assertEqual(sorted(e["name"] for e in listed if not e["mode"].startswith("d")),
                         sorted(raw.decode(errors="replace") for raw in names))  # JSON: U+FFFD for a lone byte


class Downloads(unittest.TestCase):
    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp(prefix="zy-cli-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.name = self.work.name + ".bin"
        self.data = random_file(Path(PEER["http_root"]) / self.name, 64 << 20)
        self.addCleanup((Path(PEER["http_root"]) / self.name).unlink, missing_ok=True)

    def url(self, path: str = "") -> str:
        return f"http://127.0.0.1:{PEER['http_port']}{path}/{self.name}"

    def test_a_download_arrives_whole_and_an_existing_file_is_kept(self) -> None:
        done = run("--json", "http", "get", self.url(), "out.bin", cwd=str(self.work))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["bytes"], len(self.data))
        self.assertEqual((self.work / "out.bin").read_bytes(), self.data)
        again = run("http", "get", self.url(), "out.bin", cwd=str(self.work))
        self.assertEqual(again.returncode, 66)
        self.assertEqual(run("http", "get", "--force", self.url(), "out.bin", cwd=str(self.work)).returncode, 0)

    def test_a_forced_download_replaces_the_file_only_when_complete(self) -> None:
        kept = self.work / "out.bin"
        failing = [
            ("a missing file", f"http://127.0.0.1:{PEER['http_port']}/missing-{self.name}"),
            ("a connection closed half-way", f"http://127.0.0.1:{PEER['http_peer_port']}/broken"),
        ]
        for what, url in failing:
            with self.subTest(what):
                kept.write_bytes(b"the file before")
                done = run("http", "get", "--force", url, "out.bin", cwd=str(self.work))
                self.assertNotEqual(done.returncode, 0, done.stderr)
                self.assertEqual(kept.read_bytes(), b"the file before")
        done = run("http", "get", "--force", self.url(), "out.bin", cwd=str(self.work))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(kept.read_bytes(), self.data)

    def test_ctrl_c_stops_and_keeps_the_part_which_resume_completes(self) -> None:
        # /limited/ moves 25 MB/s: the interrupt comes half-way.
        process = subprocess.Popen([CLI, "http", "get", self.url("/limited"), "out.bin"], cwd=str(self.work),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        part = self.work / "out.bin.part"
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and (not part.exists() or part.stat().st_size < (8 << 20)):
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 130, errors)
        self.assertIn("--resume", errors)
        self.assertFalse((self.work / "out.bin").exists())
        kept = part.stat().st_size
        self.assertLess(kept, len(self.data))
        done = run("http", "get", "--resume", self.url(), "out.bin", cwd=str(self.work))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((self.work / "out.bin").read_bytes(), self.data)

    def test_the_progress_bar_is_drawn_on_a_terminal_only(self) -> None:
        piped = run("http", "get", self.url("/limited"), "piped.bin", cwd=str(self.work))
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertNotIn("\r", piped.stderr)
        self.assertIn("downloaded piped.bin", piped.stdout)
        # The same on a pseudo-terminal: a bar with its size, rate and time.
        status, drawn = on_terminal([CLI, "http", "get", self.url("/limited"), "tty.bin"], str(self.work))
        text = drawn.decode(errors="replace")
        self.assertEqual(status, 0)
        self.assertGreater(text.count("\r"), 2, text)
        self.assertIn("MiB/s", text)
        self.assertIn("left", text)
        self.assertIn("100%", text)
        self.assertIn("64.0 MiB / 64.0 MiB", text)


class CheckScript(unittest.TestCase):
    def module(self, source: str) -> str:
        folder = tempfile.mkdtemp(prefix="zy-module-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        Path(folder, "ZYProtocolInterface.py").write_text(source)
        return folder

    def test_the_bundled_module_is_complete(self) -> None:
        done = run("check-script", os.environ["ZY_MODULE_FOLDER"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("complete", done.stdout)

    def test_missing_functions_wrong_arities_and_a_failing_import(self) -> None:
        names = ["GetProtocolObject(O, protocol, values, route)", "Login(S)", "SendCmd(O, S, command)"]
        source = "".join(f"def {n}:\n    return 0\n" for n in names) + "Destroy = 3\n"
        done = run("check-script", self.module(source))
        self.assertEqual(done.returncode, 1)
        lines = done.stdout.splitlines()
        self.assertIn("wrong arguments: SendCmd(O, S, command) cannot take the 9 the library passes", lines)
        self.assertIn("not callable: Destroy", lines)
        self.assertIn("missing: SendRawCmd (the library passes 2 arguments)", lines)
        self.assertFalse(any("GetProtocolObject" in line or "Login" in line for line in lines), lines)
        self.assertFalse(any("destorySingletone" in line for line in lines), "it is optional")

        broken = run("--json", "check-script", self.module("import ZYProtocol\nraise RuntimeError('no device')\n"))
        self.assertEqual(broken.returncode, 1)
        report = json.loads(broken.stdout)
        self.assertFalse(report["complete"])
        self.assertIn("RuntimeError: no device", report["import_error"])


if __name__ == "__main__":
    unittest.main()
