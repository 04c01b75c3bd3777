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


# A subnegotiation this client acts on (a terminal-type request) is a few bytes: a longer one is
# dropped, and only this much of it is held while its end is awaited.
MAX_SUBNEGOTIATION = 1024

# Where the codec is between two reads: in text, after an IAC, after a negotiation verb (its
# option next), within a subnegotiation, after an IAC within one.
_TEXT, _COMMAND, _OPTION, _SUB, _SUB_COMMAND = range(5)


@dataclass
class TelnetCodec:
    terminal_type: bytes = b"VT100"
    width: int = 200
    height: int = 50
    _state: int = _TEXT
    _verb: int = 0
    _sub: bytearray = field(default_factory=bytearray)  # the subnegotiation so far, within the cap
    _sub_dropped: bool = False  # it passed the cap
    _agreed: set[tuple[int, int]] = field(default_factory=set)  # (verb, option) already answered

    @property
    def held(self) -> int:
        """Bytes kept from one read for the next: never more than a subnegotiation's cap."""
        return len(self._sub)

    def feed(self, data: bytes) -> tuple[bytes, bytes]:
        """The session text in `data` and the replies to send; a sequence cut by the end of `data`
        goes on in the next call. Each byte is looked at once: nothing is joined or scanned again."""
        text, reply = bytearray(), bytearray()
        i, size = 0, len(data)
        while i < size:
            state = self._state
            if state == _TEXT:
                at = data.find(IAC, i)
                if at < 0:
                    text += data[i:]
                    break
                text += data[i:at]
                i, self._state = at + 1, _COMMAND
            elif state == _SUB:
                at = data.find(IAC, i)
                self._keep(data[i:size if at < 0 else at])
                if at < 0:
                    break
                i, self._state = at + 1, _SUB_COMMAND
            else:
                byte = data[i]
                i += 1
                if state == _COMMAND:
                    if byte == IAC:
                        text.append(IAC)
                        self._state = _TEXT
                    elif byte in (DO, DONT, WILL, WONT):
                        self._verb, self._state = byte, _OPTION
                    elif byte == SB:
                        self._sub.clear()
                        self._sub_dropped = False
                        self._state = _SUB
                    else:
                        self._state = _TEXT  # a command without option (NOP, GA, ...): nothing to do
                elif state == _OPTION:
                    reply += self._negotiate(self._verb, byte)
                    self._state = _TEXT
                elif byte == SE:  # _SUB_COMMAND
                    if not self._sub_dropped:
                        reply += self._subnegotiate(bytes(self._sub))
                    self._sub.clear()
                    self._state = _TEXT
                else:
                    # A doubled 255 is one data byte; any other command within stays in the body.
                    self._keep(bytes((IAC,)) if byte == IAC else bytes((IAC, byte)))
                    self._state = _SUB
        return bytes(text), bytes(reply)

    def _keep(self, body: bytes) -> None:
        if self._sub_dropped or not body:
            return
        if len(self._sub) + len(body) > MAX_SUBNEGOTIATION:
            self._sub.clear()
            self._sub_dropped = True
        else:
            self._sub += body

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
