"""Failures raise ZYProtocolError with the library's code; closed objects refuse every call."""
from __future__ import annotations

import unittest
from typing import Callable

from support import LibraryCase

import zyprotocol
from zyprotocol.errors import CODES, ERROR_CODES


class Errors(LibraryCase):
    def test_failures_carry_the_code_read_after_the_call_and_its_name(self) -> None:
        # Sessions that are never logged in: nothing connects.
        ssh = self.enterContext(self.lib.session('ssh', '127.0.0.1', 1, 'user', 'password'))
        sftp = self.enterContext(self.lib.session('sftp', '127.0.0.1', 1, 'user', 'password', observe=False))
        cases: list[tuple[str, Callable[[], object], str, str, int | None]] = [
            ('a protocol name the library does not know', lambda: self.lib.session('gopher', 'h', 70),
             'LIBERR_BAD_PROTOCOL', 'GetProtocolObject2', None),
            ('a command before the login', lambda: ssh.send_cmd('true'), 'LIBERR_NOT_LOGGED_IN', 'SendCmd', None),
            ('a file command before the login', lambda: sftp.pwd(), 'LIBERR_NOT_LOGGED_IN', 'Pwd', None),
            ('a listing before the login', lambda: sftp.list('/'), 'LIBERR_NOT_LOGGED_IN', 'List', None),
            ('a transfer before the login', lambda: sftp.get('/a', str(self.folder / 'a')), 'LIBERR_NOT_LOGGED_IN',
             'Get', None),
            ('a raw text before the login: a status without a code', lambda: ssh.send_raw('true'), 'LIBERR_NONE',
             'SendRawCmd', 4),
            ('a download without an address', lambda: self.lib.http(''), 'LIBERR_BAD_URL', 'GetHttpObject', None),
        ]
        for what, call, name, operation, status in cases:
            with self.subTest(what):
                with self.assertRaises(zyprotocol.ZYProtocolError) as caught:
                    call()
                error = caught.exception
                self.assertEqual((error.code, error.name, error.operation, error.status),
                                 (CODES[name], name, operation, status))
                self.assertIn(f'{operation} failed', str(error))
                self.assertIn(f'{name} ({CODES[name]}, {ERROR_CODES[CODES[name]].meaning})', str(error))
        # The code was read at once: the next call starts clean.
        self.assertEqual(self.lib.native.GetLibLastError(), 0)

    def test_a_closed_object_refuses_every_call_with_a_clear_exception(self) -> None:
        session = self.lib.session('sftp', '127.0.0.1', 1, 'user', 'password')
        download = self.lib.http('http://127.0.0.1:1/file')
        with session, download:
            pass
        session.close()
        download.close()
        calls: list[tuple[str, Callable[[], object]]] = [
            ('login', session.login),
            ('send_cmd', lambda: session.send_cmd('true')),
            ('send_raw', lambda: session.send_raw('true')),
            ('receive', session.receive),
            ('cd', lambda: session.cd('/')),
            ('list', lambda: session.list('/')),
            ('put', lambda: session.put('a', 'b')),
            ('exists', lambda: session.exists('/')),
            ('file_size', lambda: download.file_size),
            ('download', lambda: download.download(str(self.folder / 'file'))),
            ('stop', download.stop),
        ]
        for what, call in calls:
            with self.subTest(what):
                with self.assertRaisesRegex(zyprotocol.ClosedError, r'^the (sftp session to 127\.0\.0\.1:1|'
                                            r'download of http://127\.0\.0\.1:1/file) is closed$'):
                    call()

    def test_an_error_in_a_with_block_keeps_its_place_and_the_session_is_destroyed(self) -> None:
        with self.assertRaises(zyprotocol.ZYProtocolError) as caught:
            with self.lib.session('ssh', '127.0.0.1', 1) as session:
                session.send_cmd('true')
        self.assertEqual(caught.exception.name, 'LIBERR_NOT_LOGGED_IN')
        self.assertTrue(session.closed)


if __name__ == '__main__':
    unittest.main()
