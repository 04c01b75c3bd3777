"""The library's C interface for Python hosts, over ctypes.

    with zyprotocol.Library() as lib:
        with lib.session('ssh', host, 22, user, key_file=key) as s:
            s.login()
            print(s.send_cmd('uname -a'))

Failures raise ZYProtocolError (with the library's last-error `code` and its `name`); a Python of
another version than the library's raises PythonVersionError before anything is loaded.
"""
try:
    from . import _contract  # noqa: F401
except ImportError as error:
    raise ImportError('zyprotocol/_contract.py is written from the library\'s header by the build: use the '
                      'package the build or the installation made, not the source folder') from error
from .errors import (CODES, ERROR_CODES, ClosedError, ErrorCode, LibraryNotFoundError, PythonVersionError,
                     ZYProtocolError)
from .http import HttpDownload
from .library import Library, Text
from .records import FileEntry
from .session import RouteHop, Session

__all__ = [
    'CODES', 'ERROR_CODES', 'ClosedError', 'ErrorCode', 'FileEntry', 'HttpDownload', 'Library',
    'LibraryNotFoundError', 'PythonVersionError', 'RouteHop', 'Session', 'Text', 'ZYProtocolError',
]
