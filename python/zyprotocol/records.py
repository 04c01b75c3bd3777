"""The library's records turned into Python values, each record released as soon as it is read."""
from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Any, Callable

from . import _native

Decode = Callable[[bytes], str]


@dataclass(frozen=True)
class FileEntry:
    """One entry of a listing (List). The names give the reference module's meaning of each member;
    another script module may fill them otherwise."""

    name: str
    mode: str           # as listings show it: "drwxr-x---"
    size: int           # -1 from 2 GiB on or when unknown (see exact_size)
    mtime: int          # seconds since 1970 (UTC); -1 when unknown
    exact_size: str     # the size as decimal text, "" when unknown
    link_target: str
    permissions: int    # the permission bits; -1 when unknown
    owner: int          # numeric ids; -1 when unknown
    group: int
    size_gib: float

    @property
    def is_dir(self) -> bool:
        return self.mode.startswith('d')

    @property
    def byte_size(self) -> int | None:
        """The exact size in bytes, also past 2 GiB; None when the listing does not know it."""
        if self.exact_size.isdigit():
            return int(self.exact_size)
        return self.size if self.size >= 0 else None


def _block(pointer: Any, length: int) -> bytes:
    return ctypes.string_at(pointer, length) if pointer and length > 0 else b''


def take_text(native: ctypes.CDLL, result: Any) -> bytes | None:
    """The bytes of a CmdResult (None for NULL), the record released."""
    if not result:
        return None
    try:
        return _block(result.contents.text, result.contents.length)
    finally:
        native.DelelteCmdResult(result)


def _entry(record: _native.FileObject, decode: Decode) -> FileEntry:
    return FileEntry(
        name=decode(_block(record.text0, record.text0Length)),
        mode=decode(_block(record.text1, record.text1Length)),
        size=record.number2,
        mtime=record.number3,
        exact_size=decode(_block(record.text4, record.text4Length)),
        link_target=decode(_block(record.text5, record.text5Length)),
        permissions=record.number6,
        owner=int(record.real7),
        group=int(record.real8),
        size_gib=record.real9,
    )


def take_entries(native: ctypes.CDLL, head: Any, decode: Decode) -> list[FileEntry]:
    """The entries of a FileObject chain in its order, every record released."""
    entries: list[FileEntry] = []
    node = head
    try:
        while node:
            entries.append(_entry(node.contents, decode))
            following = node.contents.next
            native.DeleteFileObject(node)
            node = following
    finally:
        # What a failed conversion left unread is released all the same.
        while node:
            following = node.contents.next
            native.DeleteFileObject(node)
            node = following
    return entries
