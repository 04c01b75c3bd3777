"""Texts between Python and the library: str, bytes or paths in, the library's 8-bit texts out."""
from __future__ import annotations

import ctypes
import os
from typing import Any, Sequence, Union

# A text for the library: str (encoded with the library's encoding), bytes, or a path.
Text = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]


class Codec:
    """How str arguments become the library's 8-bit texts and its texts become str (undecodable
    bytes are kept as surrogate escapes)."""

    def __init__(self, encoding: str) -> None:
        self.encoding = encoding

    def encode(self, value: Text | None) -> bytes | None:
        if value is None:
            return None
        text = os.fspath(value)
        data = text if isinstance(text, bytes) else text.encode(self.encoding, 'surrogateescape')
        if b'\0' in data:
            # Not the text itself: it may be a password.
            raise ValueError(f'a text for the library holds a zero byte (byte {data.index(0)} of {len(data)})')
        return data

    def decode(self, data: bytes) -> str:
        return data.decode(self.encoding, 'surrogateescape')

    def text_list(self, texts: Sequence[Text]) -> Any:
        """A const char** array of the texts, or None for none."""
        if not texts:
            return None
        return (ctypes.c_char_p * len(texts))(*[self.encode(text) for text in texts])
