"""An MML peer that misbehaves on purpose, for the tests of the module's MML sessions. It answers
like the module's simulator (one block per command, ended by "---    END"), on loopback and on a
thread of its own, with commands of its own:
    LATE:S=<seconds>;       its block after that many seconds (the next command waits, in order)
    FLOOD:BYTES=<n>;        a block with n bytes of result lines; 0: lines without end, no END
Login: LGI with USER and the password given (bytes); `passwords` holds every password received, byte-exact.
"""
from __future__ import annotations

import asyncio
import re

from hostile_telnet import Serving
from zyscript.mml_simulator import Simulator

USER, PASSWORD = b"admin", b"right"
_PARAMETERS = re.compile(rb'(\w+)="?([^",;]*)"?')
_LINE = b"LINE ........................................................................\r\n"


class HostileMml(Serving):
    def __init__(self, password: bytes = PASSWORD) -> None:
        super().__init__(self._session)
        self.password = password
        self._blocks = Simulator("", "")
        self.passwords: list[bytes] = []
        # Bytes written by the floods, over every connection.
        self.flooded = 0

    async def _session(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        logged_in = False
        while True:
            command = (await reader.readuntil(b";")).strip()
            name, _, rest = command.partition(b":")
            name = name.upper()
            params = dict(_PARAMETERS.findall(rest))
            if name == b"LGI":
                self.passwords.append(params.get(b"PWD", b""))
                logged_in = (params.get(b"OP"), params.get(b"PWD")) == (USER, self.password)
                writer.write(self._blocks.block(command, 0 if logged_in else 1, b"Operation succeeded." if logged_in
                                                else b"Wrong user name or password."))
            elif name == b"LGO":
                writer.write(self._blocks.block(command, 0, b"Operation succeeded."))
                await writer.drain()
                return
            elif not logged_in:
                writer.write(self._blocks.block(command, 2, b"Not logged in."))
            elif name == b"LATE":
                await asyncio.sleep(float(params.get(b"S", b"0")))
                writer.write(self._blocks.block(command, 0, b"Operation succeeded.", [b"COMMAND = LATE"]))
            elif name == b"FLOOD":
                writer.write(self._blocks.block(command, 0, b"Operation succeeded.")[:-len(b"---    END\r\n")])
                size = int(params.get(b"BYTES", b"0"))
                chunk, left = _LINE * 800, size
                while size == 0 or left > 0:
                    piece = chunk if size == 0 else chunk[:left]
                    writer.write(piece)
                    self.flooded += len(piece)
                    left -= len(piece)
                    await writer.drain()
                    await asyncio.sleep(0)  # the other connections get their turn
                writer.write(b"---    END\r\n")
            else:
                writer.write(self._blocks.block(command, 0, b"Operation succeeded.", [b"COMMAND = " + name]))
            await writer.drain()
