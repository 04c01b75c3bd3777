"""The reference for a command round trip on an open ssh session: the same shell, the same
command and the same prompt, through the ssh library directly, on its own event loop, tuned as the
reference module tunes it. Prints one JSON object of measurements.

    asyncssh_direct.py PORT USER KEY_FILE KNOWN_HOSTS
"""
from __future__ import annotations

import asyncio
import json
import statistics
import sys
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh

PROMPT = b"zy$ "


async def measure(port: int, user: str, key: str, known_hosts: str) -> dict:
    ciphers = ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com"]
    ciphers += [c.decode() for c in asyncssh.encryption.get_default_encryption_algs() if c.decode() not in ciphers]
    async with asyncssh.connect("127.0.0.1", port, username=user, client_keys=[key], known_hosts=known_hosts,
                                encryption_algs=ciphers, compression_algs=None) as connection:
        process = await connection.create_process(term_type="dumb", term_size=(4095, 0), encoding=None)
        received = bytearray()

        async def until_prompt() -> bytes:
            while not received.endswith(PROMPT):
                received.extend(await asyncio.wait_for(process.stdout.read(65536), 10))
            text = bytes(received)
            received.clear()
            return text

        await until_prompt()
        times = []
        for i in range(3200):
            word = f"x{i}".encode()
            start = time.perf_counter()
            process.stdin.write(b"echo " + word + b"\r")
            answer = await until_prompt()
            if i >= 200:
                times.append((time.perf_counter() - start) * 1e6)
            assert word + b"\r\n" in answer
        process.stdin.write(b"exit\r")
        times.sort()
        return {"shell_p50_us": times[len(times) // 2], "shell_mean_us": statistics.fmean(times),
                "shell_p99_us": times[int(len(times) * 0.99)]}


if __name__ == "__main__":
    port, user, key, known = sys.argv[1:5]
    print(json.dumps(asyncio.run(measure(int(port), user, key, known))))
