"""The local side of every ftp and sftp Get: the transfer's temporary file, what reaches the disk
after the transfer ended, two transfers to one path, files planted in the folder, and modes."""
from __future__ import annotations

import asyncio
import os
import stat
from pathlib import Path

import support
from zyscript.status import SessionError, Status
from zyscript.transfer import Progress, Transfer


async def transfer(path: Path, blocks: list[bytes], failure: BaseException | None = None,
                   remote_mode: int | None = None, made: list[Transfer] | None = None) -> Transfer:
    """`blocks` written one after the other through a Transfer to `path` (appended to `made`),
    which then ends with `failure` (or completes)."""
    async with Transfer(Progress(), bytes(path)) as out:
        if made is not None:
            made.append(out)
        if remote_mode is not None:
            out.limit_mode(remote_mode)
        offset = 0
        for block in blocks:
            out.write_at(block, offset)
            offset += len(block)
            await asyncio.sleep(0)  # another transfer's turn
        if failure is not None:
            raise failure
    return out


class Temporaries(support.FolderTest):
    def test_a_write_after_the_transfer_ended_reaches_no_file(self) -> None:
        target, host = self.folder / "out.bin", self.folder / "host.txt"

        async def late_write(failure: BaseException | None) -> None:
            made: list[Transfer] = []
            try:
                await transfer(target, [b"x" * 10], failure, made=made)
            except TimeoutError:
                pass
            # The host opens a file meanwhile: it gets the lowest free descriptor number, the one
            # the transfer closed; then the worker thread the time-out left running writes.
            with open(host, "wb"):
                with self.assertRaises(SessionError) as refused:
                    made[0].write_at(b"late", 0)
                self.assertEqual(refused.exception.status, Status.NOT_CONNECTED)

        for failure in (None, TimeoutError()):
            with self.subTest(ended_by=type(failure).__name__):
                asyncio.run(late_write(failure))
                self.assertEqual(host.read_bytes(), b"")
                if failure is None:
                    self.assertEqual(target.read_bytes(), b"x" * 10)
                else:
                    self.assertFalse(target.exists())
                host.unlink()
                target.unlink(missing_ok=True)

    def test_names_planted_in_the_folder_are_not_written_through(self) -> None:
        victim = self.folder / "victim"
        target = self.folder / "out.bin"
        predictable = [  # temporary names of this process another user could guess
            self.folder / f".out.bin.{os.getpid()}.part", self.folder / "out.bin.part", self.folder / ".out.bin.part"]
        for planted in [*predictable, target]:
            with self.subTest(planted.name):
                victim.write_bytes(b"victim")
                planted.symlink_to(victim)
                asyncio.run(transfer(target, [b"new data"]))
                self.assertEqual(victim.read_bytes(), b"victim")
                self.assertFalse(target.is_symlink(), "the file is still the planted link")
                self.assertEqual(target.read_bytes(), b"new data")
                target.unlink()
                planted.unlink(missing_ok=True)

    def test_the_temporary_is_private_and_its_own(self) -> None:
        target = self.folder / "out.bin"

        async def look() -> list[tuple[str, int]]:
            async with Transfer(Progress(), bytes(target)), Transfer(Progress(), bytes(target)):
                return [(p.name, stat.S_IMODE(p.stat().st_mode)) for p in self.folder.iterdir()]
        found = asyncio.run(look())
        self.assertEqual(len(found), 2, f"two transfers share a temporary: {found}")
        for name, mode in found:
            self.assertEqual(mode, 0o600, name)

    def test_two_transfers_to_one_path_leave_one_of_them_whole(self) -> None:
        target = self.folder / "out.bin"
        first, second = [b"1" * 4096] * 8, [b"2" * 4096] * 4

        async def both() -> list[object]:
            return await asyncio.gather(transfer(target, first), transfer(target, second), return_exceptions=True)
        outcomes = asyncio.run(both())
        self.assertTrue(any(isinstance(o, Transfer) for o in outcomes), outcomes)
        self.assertIn(target.read_bytes(), (b"".join(first), b"".join(second)), "the file mixes both")
        self.assertEqual(sorted(os.listdir(self.folder)), ["out.bin"], "a temporary is left")


class Modes(support.FolderTest):
    def test_a_file_gets_the_mode_it_had_or_the_umask_and_never_more_than_the_remote(self) -> None:
        cases = [
            # what, umask, the mode of the file already there (None: none), the remote mode, after
            ("a new file", 0o022, None, None, 0o644),
            ("a new file, umask 077", 0o077, None, None, 0o600),
            ("a private file replaced", 0o022, 0o600, None, 0o600),
            ("a group-readable file replaced", 0o077, 0o640, None, 0o640),
            ("a private remote file", 0o022, None, 0o600, 0o600),
            ("an executable remote file", 0o022, None, 0o755, 0o644),
            ("a readable file replaced by a private remote one", 0o022, 0o644, 0o600, 0o600),
            ("a set-user-id file replaced", 0o022, 0o4755, None, 0o755),
        ]
        for what, umask, before, remote, after in cases:
            with self.subTest(what):
                target = self.folder / "out.bin"
                if before is not None:
                    target.write_bytes(b"old")
                    target.chmod(before)
                with support.umask(umask):
                    asyncio.run(transfer(target, [b"new"], remote_mode=remote))
                self.assertEqual(oct(stat.S_IMODE(target.stat().st_mode)), oct(after))
                self.assertEqual(target.read_bytes(), b"new")
                target.unlink()


if __name__ == "__main__":
    support.main()
