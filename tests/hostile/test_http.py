"""HTTP downloads against a server that misbehaves: bodies past what was announced or allowed,
ranges that do not continue the part, redirects to other hosts and from https to http, planted
parts, two downloads to one file, and a server that stalls while the download is stopped."""
from __future__ import annotations

import os
import random
import stat
import time
from pathlib import Path

import support
from hostile_http import (HostileHttp, endless, range_ignored, range_misplaced, redirect, self_signed,
                          serve, stall)
from zyscript import downloads
from zyscript.http_download import HttpDownload
from zyscript.status import Status

WAIT = 30  # seconds a download here may take at most: a safety net, not a measurement
MiB = 1 << 20


def data(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


class Downloads(support.FolderTest):
    def start(self, url: str, path: Path, headers: str = "", flags: int = 0, timeout: int = 10) -> HttpDownload:
        download = downloads.create(url.encode(), headers.encode(), b"", timeout, flags)
        self.addCleanup(downloads.destroy, download)
        downloads.start(download, bytes(path), b"")
        return download

    def outcome(self, download: HttpDownload) -> Status:
        """The status the download ended with (it is stopped, and the test failed, when it does not)."""
        if not download.wait(WAIT):
            download.stop()
            self.fail("the download did not end")
        failure = download.progress()[2]
        return Status.OK if failure is None else failure.status

    def fetch(self, url: str, path: Path, **options: object) -> Status:
        return self.outcome(self.start(url, path, **options))  # type: ignore[arg-type]

    def part(self, path: Path) -> Path:
        return path.with_name(path.name + ".part")


class Bodies(Downloads):
    def test_a_download_never_writes_past_the_announced_size_nor_the_cap(self) -> None:
        whole = data(2 * MiB, 1)
        cases = [
            # what, handler, ZYPROTOCOL_MAX_DOWNLOAD, status, the most bytes it may write, what
            # the file holds after (None: there is none)
            ("an endless body, nothing announced, under a cap", endless(), MiB, Status.TOO_LARGE, MiB, None),
            ("an endless chunked body announced as 1000 bytes", endless(announce=1000, chunked=True), 0,
             Status.TOO_LARGE, 1000, None),
            ("an announced size over the cap", serve(whole), MiB, Status.TOO_LARGE, 0, None),
            ("a body longer than its Content-Length", endless(announce=1000), 0, Status.OK, 1000, 1000),
            ("a file under the cap", serve(whole), 4 * MiB, Status.OK, len(whole), len(whole)),
        ]
        for what, handler, cap, status, bound, size in cases:
            with self.subTest(what), support.Environment(MAX_DOWNLOAD=str(cap)), \
                    HostileHttp({"/f": handler}) as server:
                target = self.folder / "out.bin"
                download = self.start(server.url("/f"), target)
                self.assertEqual(self.outcome(download), status)
                self.assertLessEqual(download.progress()[1], bound, "bytes written past the bound")
                if size is None:
                    self.assertFalse(target.exists())
                    self.assertFalse(self.part(target).exists(), "a part past the bound is kept")
                else:
                    self.assertEqual(target.stat().st_size, size)
                target.unlink(missing_ok=True)


class Ranges(Downloads):
    def test_a_resume_appends_only_to_the_part_it_continues(self) -> None:
        old, new = data(2 * MiB, 2), data(2 * MiB, 3)
        kept = MiB // 2
        cases = [
            # what, the answer to the resume, its status, what the file holds after
            ("the same file continued", serve(old, etag='"v1"'), Status.OK, old),
            ("a file changed since the part", serve(new, etag='"v2"'), Status.OK, new),
            ("the whole file with 200", range_ignored(old), Status.OK, old),
            ("a 206 from the start", range_misplaced(old, 0), Status.OK, old),
            ("a 206 past the part's end", range_misplaced(old, kept + 4096), Status.REMOTE_ERROR, None),
        ]
        for what, answer, status, expected in cases:
            with self.subTest(what), HostileHttp({"/f": serve(old, etag='"v1"', cut_after=kept)}) as server:
                target = self.folder / "out.bin"
                self.assertEqual(self.fetch(server.url("/f"), target), Status.CONNECTION_LOST)
                self.assertEqual(self.part(target).stat().st_size, kept)
                server.routes["/f"] = answer
                self.assertEqual(self.fetch(server.url("/f"), target, flags=downloads.RESUME), status)
                resumed = server.requests[1]
                self.assertEqual(resumed.headers.get("range"), f"bytes={kept}-")
                if expected is None:
                    self.assertFalse(target.exists())
                else:
                    self.assertEqual(target.read_bytes(), expected)
                if what == "the same file continued":
                    self.assertEqual(resumed.headers.get("if-range"), '"v1"')
                target.unlink(missing_ok=True)
                self.part(target).unlink(missing_ok=True)


class Redirects(Downloads):
    CREDENTIALS = "Authorization: Basic dXNlcjpzZWNyZXQ=\nCookie: session=secret\nX-Trace: 7"

    def test_credentials_stay_with_the_origin_they_were_given_for(self) -> None:
        whole = data(4096, 4)
        certificate = self_signed(self.folder)
        with HostileHttp({"/f": serve(whole)}) as other, HostileHttp({"/f": serve(whole)}) as origin, \
                HostileHttp({"/f": serve(whole)}, tls=certificate) as secure:
            origin.routes.update({
                "/same": redirect("/f"),
                "/port": redirect(other.url("/f")),
                "/host": redirect(origin.url("/f", host="localhost")),
            })
            secure.routes["/http"] = redirect(other.url("/f"))
            cases = [
                # what, the address, ZYPROTOCOL_ALLOW_HTTPS_TO_HTTP, status, the server asked last,
                # whether it received the credentials
                ("a redirect on the same origin", origin.url("/same"), "", Status.OK, origin, True),
                ("a redirect to another port", origin.url("/port"), "", Status.OK, other, False),
                ("a redirect to another host", origin.url("/host"), "", Status.OK, origin, False),
                ("https to http, not allowed", secure.url("/http"), "", Status.REMOTE_ERROR, secure, True),
                ("https to http, allowed", secure.url("/http"), "1", Status.OK, other, False),
            ]
            for what, url, allow, status, last, credentials in cases:
                for server in (origin, other, secure):
                    server.requests.clear()
                target = self.folder / "out.bin"
                with self.subTest(what), support.Environment(CA_FILE=str(certificate[0]),
                                                             ALLOW_HTTPS_TO_HTTP=allow):
                    self.assertEqual(self.fetch(url, target, headers=self.CREDENTIALS), status)
                    asked = last.requests[-1].headers
                    self.assertEqual("authorization" in asked, credentials)
                    self.assertEqual("cookie" in asked, credentials)
                    self.assertEqual(asked.get("x-trace"), "7", "other headers follow")
                    if status != Status.OK:
                        self.assertEqual(other.requests, [], "the http address was asked")
                        self.assertFalse(target.exists())
                    else:
                        self.assertEqual(target.read_bytes(), whole)
                target.unlink(missing_ok=True)


class LocalFiles(Downloads):
    def test_a_part_planted_beside_the_file_is_never_written_through(self) -> None:
        whole = data(MiB, 5)
        kept = 4096

        def symlink(part: Path, victim: Path) -> None:
            part.symlink_to(victim)

        def hard_link(part: Path, victim: Path) -> None:
            os.link(victim, part)

        def readable_by_others(part: Path, victim: Path) -> None:
            part.write_bytes(victim.read_bytes()[:kept])
            part.chmod(0o644)

        def someone_elses(part: Path, victim: Path) -> None:
            part.write_bytes(victim.read_bytes()[:kept])
            part.chmod(0o600)
            os.chown(part, 65534, 65534)

        def symlink_at_the_file(part: Path, victim: Path) -> None:
            part.with_name("out.bin").symlink_to(victim)

        plants = [symlink, hard_link, readable_by_others, symlink_at_the_file]
        if os.geteuid() == 0:
            plants.append(someone_elses)
        with HostileHttp({"/f": serve(whole)}) as server:
            for plant in plants:
                for flags in (0, downloads.RESUME):
                    with self.subTest(plant.__name__, resume=bool(flags)):
                        for name in os.listdir(self.folder):
                            os.unlink(self.folder / name)
                        victim = self.folder / "victim"
                        victim.write_bytes(b"v" * kept * 2)
                        victim.chmod(0o600)
                        target = self.folder / "out.bin"
                        plant(self.part(target), victim)
                        self.assertEqual(self.fetch(server.url("/f"), target, flags=flags), Status.OK)
                        self.assertEqual(victim.read_bytes(), b"v" * kept * 2, "written through the plant")
                        self.assertFalse(target.is_symlink())
                        self.assertEqual(target.read_bytes(), whole)

    def test_the_part_is_private_and_the_file_gets_the_mode_it_had(self) -> None:
        whole = data(MiB, 6)
        cases = [
            # what, the umask, the mode of a file already there (None: none), the mode after
            ("a new file", 0o022, None, 0o644),
            ("a new file, umask 077", 0o077, None, 0o600),
            ("a private file replaced", 0o022, 0o600, 0o600),
        ]
        with HostileHttp({"/f": serve(whole, pause=0.02)}) as server:
            for what, umask, before, after in cases:
                with self.subTest(what):
                    target = self.folder / "out.bin"
                    if before is not None:
                        target.write_bytes(b"old")
                        target.chmod(before)
                    with support.umask(umask):
                        download = self.start(server.url("/f"), target)
                        deadline = time.monotonic() + WAIT
                        while download.progress()[1] == 0 and time.monotonic() < deadline:
                            time.sleep(0.01)
                        self.assertEqual(stat.S_IMODE(self.part(target).stat().st_mode), 0o600)
                        self.assertEqual(self.outcome(download), Status.OK)
                    self.assertEqual(stat.S_IMODE(target.stat().st_mode), after)
                    self.assertEqual(target.read_bytes(), whole)
                    target.unlink()

    def test_two_downloads_to_one_file_leave_one_of_them_whole(self) -> None:
        first, second = data(2 * MiB, 7), data(3 * MiB // 2, 8)  # unequal: no overlay makes one whole
        with HostileHttp({"/1": serve(first, pause=0.01), "/2": serve(second, pause=0.01)}) as server:
            target = self.folder / "out.bin"
            one = self.start(server.url("/1"), target)
            deadline = time.monotonic() + WAIT
            while one.progress()[1] < MiB // 4 and time.monotonic() < deadline:
                time.sleep(0.005)
            two = self.start(server.url("/2"), target)
            outcomes = {self.outcome(one), self.outcome(two)}
            self.assertIn(Status.OK, outcomes)
            self.assertIn(target.read_bytes(), (first, second), "the file mixes both downloads")
            self.assertFalse(self.part(target).exists())


class Stopping(Downloads):
    def test_a_download_blocked_on_a_silent_server_ends_when_stopped(self) -> None:
        def stop(download: HttpDownload) -> bool:
            return download.stop(2.0)

        def destroy_then_shut_down(download: HttpDownload) -> bool:
            downloads.destroy(download)
            return downloads.stop_all(2.0) and download.wait(0)

        def shut_down(download: HttpDownload) -> bool:
            return downloads.stop_all(2.0)

        waits = [  # where the download waits: what, https, the server closes after the answer
            ("in the body", False, False),
            ("in the body of an answer the server closes", False, True),
            ("in a TLS handshake the server never answers", True, False),
        ]
        for end in (stop, destroy_then_shut_down, shut_down):
            for what, handshake, closing in waits:
                with self.subTest(end.__name__, waits=what), \
                        HostileHttp({"/f": stall(b"s" * 4096, 8 * MiB, closing)}) as server:
                    url = server.url("/f").replace("http:", "https:" if handshake else "http:")
                    target = self.folder / "out.bin"
                    download = self.start(url, target, timeout=60)
                    part, deadline = self.part(target), time.monotonic() + 10
                    while time.monotonic() < deadline and not (
                            server.accepted if handshake else part.exists() and part.stat().st_size == 4096):
                        time.sleep(0.01)
                    self.assertTrue(end(download), "the download's thread still runs")
                    self.assertEqual(download.progress()[2].status, Status.NOT_CONNECTED)
                    if not handshake:
                        self.assertEqual(part.read_bytes(), b"s" * 4096, "the part stays for a resume")
                        part.unlink()

if __name__ == "__main__":
    support.main()
