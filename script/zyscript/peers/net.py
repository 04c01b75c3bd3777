"""TCP connections of the sessions: bounded connects with the statuses of their failures, and no
delayed acknowledgements."""
from __future__ import annotations

import asyncio
import socket

from ..status import SessionError, Status


async def open_stream(host: str, port: int, timeout: float) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """A TCP connection with the statuses of its failures; no delayed acknowledgements."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, limit=1 << 24), timeout)
    except asyncio.TimeoutError:
        raise SessionError(Status.TIMEOUT, f"no connection to {host}:{port} within {timeout:g} s") from None
    except ConnectionRefusedError:
        raise SessionError(Status.CONNECTION_REFUSED, f"{host}:{port} refused the connection") from None
    except OSError as error:
        raise SessionError(Status.NOT_CONNECTED, f"{host}:{port}: {error.strerror}") from None
    sock = writer.get_extra_info("socket")
    if sock is not None:
        # Without these, delayed acknowledgements put 40 ms into about one round trip in ten.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        quick_ack(sock)
        keep_alive(sock)
    return reader, writer


def quick_ack(sock: socket.socket | None) -> None:
    # The kernel falls back to delayed acknowledgements after a while: re-armed on every read.
    if sock is not None and hasattr(socket, "TCP_QUICKACK"):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass


def keep_alive(sock: socket.socket, idle: int = 30, interval: int = 10, count: int = 3) -> None:
    """A peer that vanished (a cable pulled, a host gone) is noticed within about a minute, even
    on a session no command uses."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    for option, value in (("TCP_KEEPIDLE", idle), ("TCP_KEEPINTVL", interval), ("TCP_KEEPCNT", count)):
        if hasattr(socket, option):
            sock.setsockopt(socket.IPPROTO_TCP, getattr(socket, option), value)
