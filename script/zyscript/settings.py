"""Settings from the environment, read when asked (a host may set them before a session)."""
from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass

try:
    _libc_getenv = ctypes.CDLL(None).getenv
    _libc_getenv.restype = ctypes.c_char_p
    _libc_getenv.argtypes = [ctypes.c_char_p]
except (OSError, AttributeError):
    _libc_getenv = None


def getenv(name: str) -> str | None:
    """The variable as the process has it now: os.environ is a copy made when the runtime started,
    and a host sets its variables with setenv, later."""
    if _libc_getenv is None:
        return os.environ.get(name)
    value = _libc_getenv(name.encode())
    return None if value is None else os.fsdecode(value)


def _bytes(name: str, default: int) -> int:
    """A size in bytes; unset, malformed or below one: the default (0 there means no cap)."""
    try:
        value = int(getenv(name) or "")
    except ValueError:
        return default
    return value if value > 0 else default


def _seconds(name: str, default: float) -> float:
    try:
        value = float(getenv(name) or "")
    except ValueError:
        return default
    return value if value > 0 else default


@dataclass(frozen=True)
class Settings:
    known_hosts: str
    accept_new_host_keys: bool
    profiles_folder: str | None
    connect_timeout: float
    command_timeout: float
    ca_file: str | None  # certificates trusted besides the system's (ftp over TLS, HTTPS)
    # Caps on what a peer can make the module hold or write (bytes); passing one fails the call
    # with Status.TOO_LARGE.
    max_answer: int  # one command's answer, one protocol reply
    max_listing: int  # one folder listing, as received
    max_download: int  # one downloaded file; 0: none beyond the size the peer announced
    allow_https_to_http: bool  # an HTTP download follows a redirect from https to http


def current() -> Settings:
    return Settings(
        known_hosts=getenv("ZYPROTOCOL_KNOWN_HOSTS") or os.path.expanduser("~/.ssh/known_hosts"),
        accept_new_host_keys=getenv("ZYPROTOCOL_ACCEPT_NEW_HOSTKEYS") == "1",
        profiles_folder=getenv("ZYPROTOCOL_PROFILES") or None,
        connect_timeout=_seconds("ZYPROTOCOL_CONNECT_TIMEOUT", 10.0),
        command_timeout=_seconds("ZYPROTOCOL_COMMAND_TIMEOUT", 30.0),
        ca_file=getenv("ZYPROTOCOL_CA_FILE") or None,
        max_answer=_bytes("ZYPROTOCOL_MAX_ANSWER", 64 << 20),
        max_listing=_bytes("ZYPROTOCOL_MAX_LISTING", 64 << 20),
        max_download=_bytes("ZYPROTOCOL_MAX_DOWNLOAD", 0),
        allow_https_to_http=getenv("ZYPROTOCOL_ALLOW_HTTPS_TO_HTTP") == "1",
    )
