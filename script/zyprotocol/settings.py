"""Settings from the environment, read when asked (a host may set them before a session)."""
from __future__ import annotations

import os
from dataclasses import dataclass


def _seconds(name: str, default: float) -> float:
    try:
        value = float(os.environ.get(name, ""))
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


def current() -> Settings:
    return Settings(
        known_hosts=os.environ.get("ZYPROTOCOL_KNOWN_HOSTS") or os.path.expanduser("~/.ssh/known_hosts"),
        accept_new_host_keys=os.environ.get("ZYPROTOCOL_ACCEPT_NEW_HOSTKEYS") == "1",
        profiles_folder=os.environ.get("ZYPROTOCOL_PROFILES") or None,
        connect_timeout=_seconds("ZYPROTOCOL_CONNECT_TIMEOUT", 10.0),
        command_timeout=_seconds("ZYPROTOCOL_COMMAND_TIMEOUT", 30.0),
    )
