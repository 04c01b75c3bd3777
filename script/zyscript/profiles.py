"""Device profiles: how a kind of peer prompts, pages and answers. The package ships some; users
add their own (JSON files named after the profile) in the folder ZYPROTOCOL_PROFILES names, which
wins over a shipped one of the same name."""
from __future__ import annotations

import json
import os
import pkgutil
import re
from dataclasses import dataclass

from . import settings
from .expect import Pager
from .status import SessionError, Status

_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")


@dataclass(frozen=True)
class Profile:
    name: str
    prompts: list[re.Pattern[bytes]]
    login_prompts: list[re.Pattern[bytes]]
    password_prompts: list[re.Pattern[bytes]]
    pagers: list[Pager]
    privilege_command: bytes
    privilege_password_prompt: re.Pattern[bytes]
    privilege_failure: re.Pattern[bytes]
    hop_telnet_command: str
    hop_ssh_command: str
    line_end: bytes
    ssh_line_end: bytes
    terminal_type: str
    keepalive_interval: float
    mml_login: str
    mml_logout: str
    mml_terminator: bytes
    mml_end_of_answer: bytes
    connect_timeout: float
    command_timeout: float
    transfer_timeout: float
    prompt_settle: float
    ftp_tls: bool


def _patterns(values: list[str]) -> list[re.Pattern[bytes]]:
    return [re.compile(v.encode()) for v in values]


def _shipped(name: str) -> bytes | None:
    try:
        return pkgutil.get_data(__name__.rpartition(".")[0], f"profiles/{name}.json")
    except OSError:
        return None


def _from(name: str, data: dict) -> Profile:
    base = json.loads(_shipped("default") or b"{}")
    merged = {**base, **data}
    try:
        return Profile(
            name=name,
            prompts=_patterns(merged["prompts"]),
            login_prompts=_patterns(merged["login_prompts"]),
            password_prompts=_patterns(merged["password_prompts"]),
            pagers=[Pager(re.compile(p.encode()), a.encode()) for p, a in merged["pagers"]],
            privilege_command=merged["privilege_command"].encode(),
            privilege_password_prompt=re.compile(merged["privilege_password_prompt"].encode()),
            privilege_failure=re.compile(merged["privilege_failure"].encode()),
            hop_telnet_command=str(merged["hop_telnet_command"]),
            hop_ssh_command=str(merged["hop_ssh_command"]),
            line_end=merged["line_end"].encode(),
            ssh_line_end=merged["ssh_line_end"].encode(),
            terminal_type=str(merged["terminal_type"]),
            keepalive_interval=float(merged["keepalive_interval"]),
            mml_login=merged["mml_login"],
            mml_logout=merged["mml_logout"],
            mml_terminator=merged["mml_terminator"].encode(),
            mml_end_of_answer=merged["mml_end_of_answer"].encode(),
            # Time-outs the profile does not set come from the settings.
            connect_timeout=float(merged.get("connect_timeout", settings.current().connect_timeout)),
            command_timeout=float(merged.get("command_timeout", settings.current().command_timeout)),
            transfer_timeout=float(merged["transfer_timeout"]),
            prompt_settle=float(merged["prompt_settle"]),
            ftp_tls=bool(merged["ftp_tls"]),
        )
    except (KeyError, TypeError, ValueError, re.error) as error:
        raise SessionError(Status.BAD_ARGUMENT, f"profile {name}: {error}") from None


def load(name: str) -> Profile:
    """The profile `name` ("" for the default). A name is a plain file name, never a path."""
    name = name or "default"
    if not _NAME.match(name):
        raise SessionError(Status.BAD_ARGUMENT, "a profile name is letters, digits, '_', '.' and '-'")
    folder = settings.current().profiles_folder
    if folder:
        path = os.path.join(folder, name + ".json")
        if os.path.isfile(path):
            with open(path, "rb") as f:
                return _from(name, json.load(f))
    shipped = _shipped(name)
    if shipped is None:
        raise SessionError(Status.BAD_ARGUMENT, f"no profile named {name}")
    return _from(name, json.loads(shipped))
