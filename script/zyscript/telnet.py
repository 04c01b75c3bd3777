"""The telnet protocol's negotiation (RFC 854, 855), our own and small: the options this client
takes part in are echo, suppress-go-ahead, terminal type and window size; everything else is
refused. A codec without I/O: bytes in, the session's text and the replies out."""
from __future__ import annotations

from dataclasses import dataclass, field

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
ECHO, SGA, TTYPE, NAWS = 1, 3, 24, 31
TTYPE_IS, TTYPE_SEND = 0, 1

# What we let the peer do (it offers WILL), and what we do ourselves (it asks DO).
_PEER_MAY = {ECHO, SGA}
_WE_DO = {SGA, TTYPE, NAWS}


@dataclass
class TelnetCodec:
    terminal_type: bytes = b"VT100"
    width: int = 200
    height: int = 50
    _pending: bytearray = field(default_factory=bytearray)
    _agreed: set[tuple[int, int]] = field(default_factory=set)  # (verb, option) already answered

    def feed(self, data: bytes) -> tuple[bytes, bytes]:
        """The session text in `data` and the replies to send; a sequence cut by the end of `data`
        waits for the next call."""
        buf = self._pending + data
        self._pending = bytearray()
        text, reply = bytearray(), bytearray()
        i = 0
        while i < len(buf):
            byte = buf[i]
            if byte != IAC:
                text.append(byte)
                i += 1
                continue
            if i + 1 >= len(buf):
                self._pending = buf[i:]
                break
            verb = buf[i + 1]
            if verb == IAC:
                text.append(IAC)
                i += 2
            elif verb in (DO, DONT, WILL, WONT):
                if i + 2 >= len(buf):
                    self._pending = buf[i:]
                    break
                reply += self._negotiate(verb, buf[i + 2])
                i += 3
            elif verb == SB:
                end = buf.find(bytes((IAC, SE)), i + 2)
                if end < 0:
                    self._pending = buf[i:]
                    break
                reply += self._subnegotiate(bytes(buf[i + 2:end]))
                i = end + 2
            else:
                i += 2  # a command without option (NOP, GA, ...): nothing to do
        return bytes(text), bytes(reply)

    def _negotiate(self, verb: int, option: int) -> bytes:
        # Each request is answered once: answering an answer would loop (RFC 854, 855).
        if (verb, option) in self._agreed:
            return b""
        self._agreed.add((verb, option))
        if verb == WILL:
            return bytes((IAC, DO if option in _PEER_MAY else DONT, option))
        if verb == DO:
            if option not in _WE_DO:
                return bytes((IAC, WONT, option))
            reply = bytes((IAC, WILL, option))
            return reply + (self.window_size() if option == NAWS else b"")
        if verb == WONT:
            return bytes((IAC, DONT, option))
        return bytes((IAC, WONT, option))

    def _subnegotiate(self, body: bytes) -> bytes:
        if body[:2] == bytes((TTYPE, TTYPE_SEND)):
            return bytes((IAC, SB, TTYPE, TTYPE_IS)) + self.terminal_type + bytes((IAC, SE))
        return b""

    def window_size(self) -> bytes:
        size = self.width.to_bytes(2, "big") + self.height.to_bytes(2, "big")
        # A 255 within the sizes is doubled, as data.
        return bytes((IAC, SB, NAWS)) + size.replace(b"\xff", b"\xff\xff") + bytes((IAC, SE))


def escape(data: bytes) -> bytes:
    """Text to send: a 255 byte is doubled."""
    return data.replace(b"\xff", b"\xff\xff")
