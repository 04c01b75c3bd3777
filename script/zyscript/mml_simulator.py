"""A small MML device, for the tests and the demo.

The protocol: the client sends commands, each ended by ";" (what follows up to the line end is
ignored). Every command is answered by one block:

    +++    ZYSIM        <date> <time>
    O&M    #<serial>
    %%<the command, a password shown as *****>%%
    RETCODE = <0 or an error number>  <text>

    <result lines, if any>

    ---    END

`LGI:OP="<user>",PWD="<password>";` logs in (RETCODE 1 for wrong credentials), `LGO:OP="<user>";`
logs out and closes the connection; every other command needs a login (RETCODE 2 before it) and
answers its name, its parameters and `LINES=n` lines of filler when it has that parameter.

    python3 -m zyscript.mml_simulator --port 0 --user admin --password secret
prints the port it listens on (loopback only), then serves until stopped.
"""
from __future__ import annotations

import argparse
import asyncio
import datetime
import re

_PASSWORD = re.compile(rb'(PWD=")[^"]*(")')


class Simulator:
    def __init__(self, user: str, password: str) -> None:
        self.user, self.password = user.encode(), password.encode()
        self.serial = 0

    async def start(self, port: int = 0) -> int:
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", port)
        return self.server.sockets[0].getsockname()[1]

    async def stop(self) -> None:
        self.server.close()
        await self.server.wait_closed()

    def block(self, command: bytes, code: int, text: bytes, lines: list[bytes] = ()) -> bytes:
        self.serial += 1
        now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S").encode()
        shown = _PASSWORD.sub(rb"\1*****\2", command)
        body = b"".join(line + b"\r\n" for line in lines)
        return (b"+++    ZYSIM        " + now + b"\r\nO&M    #" + str(self.serial).encode() + b"\r\n%%" + shown +
                b"%%\r\nRETCODE = " + str(code).encode() + b"  " + text + b"\r\n\r\n" + body +
                (b"\r\n" if lines else b"") + b"---    END\r\n")

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        logged_in = False
        try:
            while True:
                try:
                    raw = await reader.readuntil(b";")
                except asyncio.IncompleteReadError:
                    return
                command = raw.strip()
                name = command.split(b":", 1)[0].upper()
                params = dict(re.findall(rb'(\w+)="?([^",;]*)"?', command.split(b":", 1)[1] if b":" in command else b""))
                if name == b"LGI":
                    logged_in = (params.get(b"OP"), params.get(b"PWD")) == (self.user, self.password)
                    writer.write(self.block(command, 0 if logged_in else 1,
                                            b"Operation succeeded." if logged_in else b"Wrong user name or password."))
                elif not logged_in:
                    writer.write(self.block(command, 2, b"Not logged in."))
                elif name == b"LGO":
                    writer.write(self.block(command, 0, b"Operation succeeded."))
                    await writer.drain()
                    return
                else:
                    lines_asked = params.get(b"LINES", b"0")
                    count = min(int(lines_asked), 1_000_000) if lines_asked.isdigit() else 0
                    lines = [b"COMMAND = " + name] + [b"%s = %s" % kv for kv in params.items()]
                    lines += [b"LINE %06d  ........................................" % i for i in range(count)]
                    writer.write(self.block(command, 0, b"Operation succeeded.", lines))
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()


async def _main(port: int, user: str, password: str) -> None:
    simulator = Simulator(user, password)
    print(await simulator.start(port), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="An MML device on loopback.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", required=True)
    arguments = parser.parse_args()
    try:
        asyncio.run(_main(arguments.port, arguments.user, arguments.password))
    except KeyboardInterrupt:
        pass
