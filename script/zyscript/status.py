"""The status values every function of the module answers, in one place."""
from __future__ import annotations

import enum


class Status(enum.IntEnum):
    OK = 0
    TIMEOUT = 1
    CONNECTION_REFUSED = 2
    AUTHENTICATION_FAILED = 3
    HOST_KEY_REJECTED = 4
    NOT_CONNECTED = 5
    REMOTE_ERROR = 6
    UNSUPPORTED = 7
    BAD_ARGUMENT = 8
    CONNECTION_LOST = 9
    TOO_LARGE = 10  # an answer, a listing or a download passed its cap


class SessionError(Exception):
    """A failure with the status the host is answered."""

    def __init__(self, status: Status, reason: str) -> None:
        super().__init__(reason)
        self.status = status
