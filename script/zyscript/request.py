"""A session as the host asks for it: the protocol, the target, the route through hops, the
privilege switches, the profile. `create` checks the host's values and answers the request."""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any

from . import profiles
from .status import SessionError, Status

_DEFAULT_PORTS = {"ssh": 22, "sftp": 22, "ftp": 21, "telnet": 23, "mml": 6000}
# What a route entry may name as its protocol: an ssh hop is a forwarded channel; from a telnet
# hop on, every host is reached by a command typed in the shell of the one before.
_HOP_PROTOCOLS = {b"": "ssh", b"ssh": "ssh", b"telnet": "telnet"}
# A host or user name as it may be typed into a hop's shell: never starting with "-", which the
# command typed would take as an option of its own.
_PLAIN_WORD = re.compile(r"^[A-Za-z0-9._@:\[\]][A-Za-z0-9._@:\[\]-]*$")


@dataclass(frozen=True)
class Endpoint:
    host: str
    port: int
    user: str | None
    password: str | None = None
    key_file: str | None = None
    key_passphrase: str | None = None
    protocol: str = "ssh"  # how a route's hop is reached: ssh, or telnet

    def __repr__(self) -> str:  # never a secret
        return f"Endpoint({self.user}@{self.host}:{self.port})"


@dataclass
class Request:
    protocol: str
    target: Endpoint
    profile: profiles.Profile
    route: list[Endpoint] = field(default_factory=list)
    switches: list[tuple[str, str]] = field(default_factory=list)  # privilege switches, in order
    login_order: int = 1

    def __repr__(self) -> str:  # never a secret
        return f"{type(self).__name__}({self.protocol}://{self.target.user}@{self.target.host}:{self.target.port})"


def _text(value: Any) -> str | None:
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "surrogateescape")
    return str(value)


def _port(value: Any, protocol: str) -> int:
    port = value or _DEFAULT_PORTS[protocol]
    if not isinstance(port, int) or not 0 < port < 65536:
        raise SessionError(Status.BAD_ARGUMENT, "the port is not within 1 to 65535")
    return port


def _hop(entry: Any, target: Endpoint) -> Endpoint:
    """A route entry: host, user, password (twice), hop protocol, port. A hop authenticates with
    the session's key file as well, when there is one."""
    if not isinstance(entry, (list, tuple)) or len(entry) != 6:
        raise SessionError(Status.BAD_ARGUMENT, "a route entry has six values")
    host, user, password, _, protocol, port = entry
    kind = _HOP_PROTOCOLS.get(bytes(protocol or b"").lower())
    if kind is None:
        raise SessionError(Status.UNSUPPORTED, "a route's hops are ssh or telnet")
    if not _text(host):
        raise SessionError(Status.BAD_ARGUMENT, "a route entry without a host")
    return Endpoint(_text(host), _port(port, kind), _text(user) or None, _text(password) or None,
                    target.key_file, target.key_passphrase, kind)


def create(protocol: str, login: dict, route: list) -> Request:
    if protocol not in _DEFAULT_PORTS:
        raise SessionError(Status.UNSUPPORTED, f"{protocol} sessions are not supported by this module")
    host = _text(login.get("host"))
    if not host:
        raise SessionError(Status.BAD_ARGUMENT, "no host")
    target = Endpoint(host, _port(login.get("port"), protocol), _text(login.get("username")),
                      _text(login.get("password")), _text(login.get("sshkeyfile")) or None,
                      _text(login.get("sshkeypwd")) or None, protocol)
    hops = [_hop(entry, target) for entry in route]
    if hops and protocol in ("mml", "ftp"):
        raise SessionError(Status.UNSUPPORTED, f"routes lead to ssh, sftp and telnet sessions, not {protocol}")
    if protocol == "sftp" and any(hop.protocol != "ssh" for hop in hops):
        raise SessionError(Status.UNSUPPORTED, "an sftp route has ssh hops only")
    # From a telnet hop on, hosts and users are typed into a shell: they must stay plain words
    # there, or a route entry could run a command of its own on the hop.
    first_typed = next((i for i, hop in enumerate(hops) if hop.protocol == "telnet"), None)
    if first_typed is not None:
        for host in hops[first_typed + 1:] + [target]:
            if not _PLAIN_WORD.match(host.host) or (host.user and not _PLAIN_WORD.match(host.user)):
                raise SessionError(Status.BAD_ARGUMENT, "a host or user typed on a hop is not a plain name")
    switches = [(_text(u) or "", _text(p) or "") for u, p in login.get("sulist") or []]
    if not switches and login.get("suusername") is not None:
        switches = [(_text(login.get("suusername")) or "", _text(login.get("supassword")) or "")]
    if any(user and not _PLAIN_WORD.match(user) for user, _ in switches):
        raise SessionError(Status.BAD_ARGUMENT, "a user to switch to is not a plain name")
    if switches and protocol not in ("ssh", "telnet"):
        raise SessionError(Status.UNSUPPORTED, "a privilege switch needs a shell session")
    order = login.get("loginorder")
    return Request(protocol, target, profiles.load(_text(login.get("strPluginName")) or ""), hops, switches,
                   order if isinstance(order, int) else 1)
