"""What every peer (a connection to one remote host, of one protocol) offers the sessions: open
within a deadline, close, what it can do, and which of the module's loops it runs on."""
from __future__ import annotations

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING, ClassVar, Protocol, TypeVar

if TYPE_CHECKING:
    from ..request import Request

# The shells' loop, and bulk transfers on one of their own: a large sftp get on the shells' loop
# would slow their round trips several times.
IO_LOOP, BULK_LOOP = "zyprotocol-io", "zyprotocol-bulk"


class Peer(Protocol):
    has_shell: ClassVar[bool]  # commands and raw text through `shell`
    file_commands: ClassVar[bool]  # the ftp and sftp file commands (see files.COMMANDS)
    listings: ClassVar[bool]  # `records`: a folder's entries
    mml_commands: ClassVar[bool]  # `run`: one MML command, its answer block
    loop: ClassVar[str]  # IO_LOOP or BULK_LOOP

    async def open(self, request: Request, deadline: float) -> None:
        """Connects and logs in as `request` asks, by `deadline` (time.monotonic())."""

    async def close(self) -> None:
        """Ends the connection; safe on a peer never opened, or opened in part."""


P = TypeVar("P", bound=Peer)


@asynccontextmanager
async def opened(peer: P) -> AsyncIterator[P]:
    """Closes `peer` when the block (opening it) fails, and lets the failure go on."""
    try:
        yield peer
    except BaseException:
        await peer.close()
        raise
