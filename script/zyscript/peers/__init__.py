"""The peers: one class per protocol, each a `peer.Peer`."""
from __future__ import annotations

from collections.abc import Sequence

from .ftp_session import FtpSession
from .mml_session import MmlSession
from .peer import Peer
from .sftp_session import SftpSession
from .ssh_session import SshSession
from .telnet_session import TelnetSession

PEERS: dict[str, type[Peer]] = {"ssh": SshSession, "sftp": SftpSession, "ftp": FtpSession,
                                "telnet": TelnetSession, "mml": MmlSession}


def peer_class(protocol: str, hop_protocols: Sequence[str]) -> type[Peer]:
    """From a telnet hop on, every host is reached by a command typed in the shell before it: the
    session is that telnet shell's, whatever the target's protocol."""
    if "telnet" in hop_protocols:
        return TelnetSession
    return PEERS[protocol]
