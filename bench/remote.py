#!/usr/bin/env python3
"""Remote sessions through the library against references measured in the same run, on loopback:
a command round trip against the same through the ssh library directly, connect-to-first-answer
against OpenSSH's ssh, and a thousand live sessions against one alone. Starts the test servers
(tests/peers/peers.py), writes docs/performance-remote.md.

    remote.py BUILD_FOLDER
"""
from __future__ import annotations

import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"


def start_peers(folder: str) -> tuple[subprocess.Popen, dict[str, str]]:
    peers = subprocess.Popen([PYTHON, os.path.join(TOP, "tests", "peers", "peers.py"), folder],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    values: dict[str, str] = {}
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = peers.stdout.readline().strip()
        if line == "ready" or not line:
            break
        name, _, value = line.partition("=")
        values[name] = value
    if "error" in values or "target_port" not in values:
        peers.kill()
        raise SystemExit(f"the servers did not start: {values.get('error', 'no answer')}")
    return peers, values


def openssh_first_answer(p: dict[str, str], rounds: int = 30) -> float:
    """Microseconds, median: ssh connects, logs in, runs one command in the shell and leaves."""
    argv = ["ssh", "-T", "-F", "/dev/null", "-o", f"UserKnownHostsFile={p['known_hosts']}",
            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-i", p["client_key"],
            "-p", p["target_port"], f"{p['user']}@127.0.0.1"]
    times = []
    for _ in range(rounds + 1):
        start = time.perf_counter()
        out = subprocess.run(argv, input="echo first\n", capture_output=True, text=True, timeout=30)
        times.append((time.perf_counter() - start) * 1e6)
        if "first" not in out.stdout:
            raise SystemExit(f"ssh did not answer: {out.stderr.strip()}")
    return statistics.median(times[1:])


def main() -> int:
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    with tempfile.TemporaryDirectory() as folder:
        peers, p = start_peers(folder)
        try:
            env = {**os.environ, "ZYPROTOCOL_KNOWN_HOSTS": p["known_hosts"]}
            lib = json.loads(subprocess.run(
                [os.path.join(build, "bench", "zy_remote_bench"), p["target_port"], p["user"], p["client_key"],
                 p["scripted_port"]], env=env, check=True, capture_output=True, text=True, timeout=900).stdout)
            direct = json.loads(subprocess.run(
                [PYTHON, os.path.join(HERE, "asyncssh_direct.py"), p["target_port"], p["user"], p["client_key"],
                 p["known_hosts"]], check=True, capture_output=True, text=True, timeout=600).stdout)
            openssh = openssh_first_answer(p)
        finally:
            peers.stdin.close()
            peers.wait(30)
    rows = [
        ("ssh command round trip, median (µs)", "the same through the ssh library directly",
         lib["shell_p50_us"], direct["shell_p50_us"], "<= 1.1"),
        ("ssh command round trip, mean (µs)", "the same through the ssh library directly",
         lib["shell_mean_us"], direct["shell_mean_us"], "<= 1.1"),
        ("connect, log in and first answer, median (µs)", "OpenSSH's ssh doing the same",
         lib["connect_p50_us"], openssh, "<= 0.5"),
        ("1,000 live sessions from 32 host threads, p99 (µs)", "one session alone, p99",
         lib["many_p99_us"], lib["alone_p99_us"], "<= 10"),
        ("1,000 live sessions from 32 host threads, median (µs)", "one session alone, median",
         lib["many_p50_us"], lib["alone_p50_us"], "reported"),
    ]
    table = ["| row | reference in the same run | library | reference | ratio | target |", "|---|---|---:|---:|---:|---|"]
    for title, reference, mine, ref, target in rows:
        table.append(f"| {title} | {reference} | {mine:,.1f} | {ref:,.1f} | {mine / ref:.2f} | {target} |")
    extra = (f"Commands per second over the 1,000 sessions: {lib['many_rate']:,.0f}. Resident memory of the host "
             f"process per live ssh session: {lib['kib_per_session']} KiB. Failed logins or commands: "
             f"{lib['failures']}.")
    machine = f"{platform.machine()}, {os.cpu_count()} logical processors, Python {platform.python_version()}"
    text = ("# Performance of remote sessions\n\n"
            "Measured by `make bench` (`bench/remote.py`) on loopback against the test servers: OpenSSH's sshd "
            "with a shell for the round trips and the connects, the scripted ssh device of the tests for the "
            "thousand sessions. Each ratio is against a reference from the same run. Times vary from run to "
            "run; the targets are goals, not assertions.\n\n"
            f"Measured {datetime.date.today().isoformat()} on {machine}.\n\n" + "\n".join(table) + "\n\n" + extra + "\n")
    with open(os.path.join(TOP, "docs", "performance-remote.md"), "w") as out:
        out.write(text)
    print(text)
    return 0 if lib["failures"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
