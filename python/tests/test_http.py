"""HTTP downloads against the test servers' nginx."""
from __future__ import annotations

import os
import time
import unittest
from pathlib import Path

import zyprotocol

from .support import WAIT, LibraryCase, peer


def wait_for(condition: object, what: str) -> None:
    deadline = time.monotonic() + WAIT
    while not condition():  # type: ignore[operator]
        if time.monotonic() > deadline:
            raise AssertionError(f'{what} within {WAIT} s')
        time.sleep(0.01)


class Downloads(LibraryCase):
    def url(self, name: str) -> str:
        return f'http://127.0.0.1:{peer("http_port")}/{name}'

    def test_a_download_reaches_its_file_with_the_announced_size(self) -> None:
        content = os.urandom(3 << 20)
        source = Path(peer('http_root'), f'{self.folder.name}.bin')
        source.write_bytes(content)
        self.addCleanup(source.unlink)
        target = self.folder / 'fetched.bin'
        with self.lib.http(self.url(source.name)) as download:
            self.assertEqual(download.file_size, len(content))
            download.download(target)
            wait_for(lambda: download.downloaded == len(content), 'all of it downloaded')
            wait_for(target.exists, 'the file under its name')
        self.assertEqual(target.read_bytes(), content)
        self.assertEqual(os.listdir(self.folder), ['fetched.bin'], 'no part file left')

    def test_a_failed_download_raises_when_polled_and_leaves_no_file(self) -> None:
        target = self.folder / 'missing.bin'
        with self.lib.http(self.url('missing.bin')) as download:
            self.assertIsNone(download.file_size, 'no size announced')
            download.download(target)
            failure: list[zyprotocol.ZYProtocolError] = []

            def failed() -> bool:
                try:
                    _ = download.downloaded
                except zyprotocol.ZYProtocolError as error:
                    failure.append(error)
                return bool(failure)
            wait_for(failed, 'the failure')
        self.assertEqual((failure[0].operation, failure[0].code), ('GetDownloadSize', 0))
        self.assertIn('failed', str(failure[0]))
        self.assertFalse(target.exists())


if __name__ == '__main__':
    unittest.main()
