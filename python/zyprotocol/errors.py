"""The library's last-error codes and the exceptions the binding raises."""
from __future__ import annotations

from typing import Final, NamedTuple

from . import _contract


class ErrorCode(NamedTuple):
    name: str
    meaning: str


# The header's last-error table (the build writes _contract.ERROR_CODES from it).
ERROR_CODES: Final[dict[int, ErrorCode]] = {
    code: ErrorCode(name, meaning) for code, name, meaning in _contract.ERROR_CODES}

# The codes by name, for comparisons in host code: `error.code == CODES['LIBERR_BAD_HANDLE']`.
CODES: Final[dict[str, int]] = {entry.name: code for code, entry in ERROR_CODES.items()}
LIBERR_NONE: Final = CODES['LIBERR_NONE']
LIBERR_NOT_INITIALIZED: Final = CODES['LIBERR_NOT_INITIALIZED']
LIBERR_BAD_PROTOCOL: Final = CODES['LIBERR_BAD_PROTOCOL']
LIBERR_NOT_LOGGED_IN: Final = CODES['LIBERR_NOT_LOGGED_IN']
LIBERR_BAD_HANDLE: Final = CODES['LIBERR_BAD_HANDLE']
LIBERR_BAD_PARAM_VERSION: Final = CODES['LIBERR_BAD_PARAM_VERSION']
LIBERR_SCRIPT_FAILED: Final = CODES['LIBERR_SCRIPT_FAILED']
LIBERR_BAD_URL: Final = CODES['LIBERR_BAD_URL']


# The statuses of the bundled script module; a module of one's own may mean other things by them.
STATUSES: Final[dict[int, str]] = {
    0: 'success',
    1: 'time-out: the peer did not answer in time',
    2: 'connection refused',
    3: 'authentication failed',
    4: 'host key rejected (unknown or changed)',
    5: 'not connected',
    6: 'remote error',
    7: 'unsupported',
    8: 'bad argument',
    9: 'connection lost',
    10: 'too large: an answer, listing or download passed its cap',
}


def describe_status(status: int) -> str:
    return STATUSES.get(status, 'a status of the script module')


def describe_code(code: int) -> ErrorCode:
    return ERROR_CODES.get(code, ErrorCode(f'LIBERR_UNKNOWN_{code}', 'a code this binding does not know'))


class ZYProtocolError(Exception):
    """A call of the library failed.

    `code` is the last error read right after the failing call (0 when the call's failure value
    came without a code, for example a status the script answered), `name` its LIBERR_ name,
    `operation` the library function, `status` the status the call answered when it has one; the
    message words it as the bundled module means it, unless `script_status` is false (a number of
    the library's own).
    """

    def __init__(self, operation: str, code: int, status: int | None = None, detail: str = '', *,
                 script_status: bool = True) -> None:
        self.operation = operation
        self.code = code
        self.name = describe_code(code).name
        self.meaning = describe_code(code).meaning
        self.status = status
        text = f'{operation} failed'
        if status is not None:
            text += f' with status {status}'
            if script_status:
                text += f' ({describe_status(status)})'
        text += f': {self.name} ({code}, {self.meaning})'
        if detail:
            text += f'; {detail}'
        super().__init__(text)


class ClosedError(ValueError):
    """The session or download object was destroyed; its handle is no longer used."""


class PythonVersionError(ImportError):
    """The running Python is not the version the library embeds."""


class LibraryNotFoundError(FileNotFoundError):
    """No library file where the binding was told to look."""
