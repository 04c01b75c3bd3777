"""Failures raise ZYProtocolError with the library's code; closed objects refuse every call."""
from __future__ import annotations

import importlib.util
import unittest
from typing import Callable

import zyprotocol
from zyprotocol.errors import CODES, ERROR_CODES

from .support import SOURCE, LibraryCase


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


    def test_every_status_of_the_bundled_module_is_worded(self) -> None:
        found = importlib.util.spec_from_file_location('bundled_status', SOURCE / 'script' / 'zyscript' / 'status.py')
        assert found and found.loader
        bundled = importlib.util.module_from_spec(found)
        found.loader.exec_module(bundled)
        self.assertEqual(sorted(zyprotocol.errors.STATUSES), sorted(int(status) for status in bundled.Status))
        error = zyprotocol.ZYProtocolError('Download', 0, int(bundled.Status.TOO_LARGE), detail='x')
        self.assertIn('with status 10 (too large: an answer, listing or download passed its cap)', str(error))
        self.assertIn('with status 42 (a status of the script module)', str(zyprotocol.ZYProtocolError('Login', 0, 42)))


class Secrets(LibraryCase):
    SECRET = 'Hop-Secret-7'

    def test_no_value_or_message_of_the_binding_shows_a_password(self) -> None:
        hop = zyprotocol.RouteHop('10.0.0.1', 'jumper', self.SECRET, 'telnet', 23)
        download = self.lib.http(f'http://fetcher:{self.SECRET}@127.0.0.1:1/file')
        download.close()
        with self.assertRaises(zyprotocol.ClosedError) as closed:
            download.stop()
        with self.assertRaises(ValueError) as zero_byte:
            self.lib.session('ssh', '127.0.0.1', 1, 'user', self.SECRET + '\0')
        shown = {
            'repr(RouteHop)': repr(hop), 'str(RouteHop)': str(hop), 'a list of hops': repr([hop]),
            'repr(HttpDownload)': repr(download), 'HttpDownload.url': download.url,
            'a closed download': str(closed.exception), 'a text with a zero byte': str(zero_byte.exception),
        }
        for what, text in shown.items():
            with self.subTest(what):
                self.assertNotIn(self.SECRET, text)
        # What is no secret still shows; the password's place says it is set.
        self.assertEqual(repr(hop), "RouteHop(host='10.0.0.1', user='jumper', password='***', protocol='telnet', "
                                    "port=23)")
        self.assertEqual(repr(zyprotocol.RouteHop('h')), "RouteHop(host='h', user='', password='', protocol='ssh', "
                                                          "port=0)")
        self.assertIn('http://fetcher:***@127.0.0.1:1/file', repr(download))
        self.assertEqual(hop.password, self.SECRET, 'the value itself is kept for the library')

    def test_an_error_in_a_with_block_keeps_its_notes_free_of_secrets(self) -> None:
        # A download whose teardown fails adds its error as a note to the block's.
        url = f'http://fetcher:{self.SECRET}@127.0.0.1:1/file'
        with self.assertRaises(RuntimeError) as caught:
            with self.lib.http(url) as download:
                destroy = download._destroy

                def failing(handle: object) -> None:
                    destroy(handle)
                    raise zyprotocol.ZYProtocolError('DestoryHttpObj', CODES['LIBERR_SCRIPT_FAILED'],
                                                     detail=f'{download.url} is destroyed all the same')
                download._destroy = failing  # type: ignore[method-assign]
                raise RuntimeError('in the block')
        notes = getattr(caught.exception, '__notes__', [])
        self.assertEqual(len(notes), 1, notes)
        self.assertIn('and destroying the download of http://fetcher:***@127.0.0.1:1/file', notes[0])
        self.assertNotIn(self.SECRET, notes[0])


if __name__ == '__main__':
    unittest.main()
