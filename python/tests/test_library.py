"""Finding and loading the library, refusing another Python, starting and stopping."""
from __future__ import annotations

import os
import re
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import zyprotocol
from zyprotocol import _build, _locate
from zyprotocol.errors import LIBERR_NOT_INITIALIZED

from .support import HEADER

RUNNING = '%d.%d' % sys.version_info[:2]


class Loading(unittest.TestCase):
    def test_another_python_version_is_refused_before_anything_is_loaded(self) -> None:
        other = '%d.%d' % (sys.version_info[0], sys.version_info[1] + 1)
        with mock.patch.object(_build, 'PYTHON_VERSION', other), \
                mock.patch('ctypes.CDLL', side_effect=AssertionError('the library was loaded')) as load:
            with self.assertRaises(zyprotocol.PythonVersionError) as caught:
                zyprotocol.Library()
            load.assert_not_called()
        self.assertIsInstance(caught.exception, ImportError)
        self.assertIn(f'built for Python {other}', str(caught.exception))
        self.assertIn(f'this is Python {RUNNING}', str(caught.exception))
        self.assertEqual(_build.PYTHON_VERSION, RUNNING, 'the build records the Python that runs the tests')

    def test_the_library_is_the_path_given_then_the_variable_then_the_recorded_one(self) -> None:
        variable = _locate.ENVIRONMENT_VARIABLE
        with tempfile.TemporaryDirectory(prefix='zy-locate-') as folder:
            given, named = Path(folder, 'given.so'), Path(folder, 'named.so')
            given.touch()
            named.touch()
            missing = Path(folder, 'missing.so')
            recorded = _locate.recorded_library()
            assert recorded is not None
            cases = [
                ('a path beats the variable', given, named, given.resolve()),
                ('the variable without a path', None, named, named.resolve()),
                ('the record without either', None, None, recorded.resolve()),
                ('a path that is not there', missing, named, f'no library file at {missing} (the path given)'),
                ('a variable that is not there', None, missing, f'no library file at {missing} ({variable})'),
            ]
            for what, path, environment, expected in cases:
                with self.subTest(what), mock.patch.dict(os.environ, {variable: str(environment or '')}):
                    if isinstance(expected, Path):
                        self.assertEqual(_locate.find_library(path), expected)
                    else:
                        with self.assertRaises(zyprotocol.LibraryNotFoundError) as caught:
                            zyprotocol.Library(path)
                        self.assertEqual(str(caught.exception), expected)
            # A copy of the sources records nothing: it names both ways to give one.
            with mock.patch.object(_locate, '_recorded', return_value=None), \
                    mock.patch.dict(os.environ, {variable: ''}):
                with self.assertRaisesRegex(zyprotocol.LibraryNotFoundError, f'Library\\(path=...\\) or set {variable}'):
                    zyprotocol.Library()

    def test_start_and_close_with_and_without_a_with_block(self) -> None:
        header_version = re.search(r'#define ZYPROTOCOL_VERSION "([^"]+)"', HEADER.read_text())
        assert header_version is not None
        lib = zyprotocol.Library()
        self.assertEqual(lib.version, header_version[1], 'answered before the start')
        self.assertFalse(lib.started)
        with self.assertRaises(zyprotocol.ZYProtocolError) as caught:
            lib.session('ssh', '127.0.0.1', 22)
        self.assertEqual(caught.exception.code, LIBERR_NOT_INITIALIZED)
        lib.start()
        lib.start()
        session = lib.session('ssh', '127.0.0.1', 22, 'user', 'password')
        download = lib.http('http://127.0.0.1:1/file')
        # Another object of this process finds it started: it uses it and leaves it running.
        with zyprotocol.Library() as other:
            self.assertFalse(other.started)
        self.assertFalse(session.closed)
        with self.assertRaises(zyprotocol.ZYProtocolError) as caught:
            session.send_cmd('true')
        self.assertEqual(caught.exception.name, 'LIBERR_NOT_LOGGED_IN', 'the session lives on')
        lib.close()
        self.assertTrue(session.closed, 'the library ended its sessions')
        with self.assertRaises(zyprotocol.ClosedError):
            session.login()
        self.assertFalse(download.closed, 'downloads outlive the library')
        download.close()
        lib.close()
        with lib:
            self.assertTrue(lib.started, 'started again')
            with lib.session('ftp', '127.0.0.1', 21) as again:
                self.assertFalse(again.closed)
            self.assertTrue(again.closed)
        self.assertFalse(lib.started)


if __name__ == '__main__':
    unittest.main()
