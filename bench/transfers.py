#!/usr/bin/env python3
"""File transfers through the library against the clients users would pick instead, on loopback,
measured in one run with the variants interleaved: sftp against OpenSSH's sftp, ftp and HTTP
against curl. Files of 256 MiB on tmpfs where there is one. Each reference's own start (connect
and log in) is measured with a one-byte file and taken off, since the library's timing starts
after its login. Writes docs/performance-transfers.md.

    transfers.py BUILD_FOLDER
"""
from __future__ import annotations

import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from remote import TOP, start_peers  # noqa: E402

SIZE = 256 << 20
ROUNDS = 3


def children_cpu() -> float:
    use = resource.getrusage(resource.RUSAGE_CHILDREN)
    return use.ru_utime + use.ru_stime


def run_reference(argv: list[str], stdin: str | None = None) -> tuple[float, float]:
    cpu = children_cpu()
    start = time.perf_counter()
    subprocess.run(argv, input=stdin, text=True, check=True, capture_output=True, timeout=600)
    return time.perf_counter() - start, children_cpu() - cpu


def run_library(bench: str, args: list[str], env: dict[str, str]) -> tuple[float, float]:
    out = subprocess.run([bench] + args, env=env, check=True, capture_output=True, text=True, timeout=600).stdout
    result = json.loads(out)
    if not result["done"]:
        raise SystemExit(f"the library's transfer failed: {args}")
    return result["seconds"], result["cpu_seconds"]


def main() -> int:
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    bench = os.path.join(build, "bench", "zy_transfer_bench")
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as folder:
        peers_folder = os.path.join(folder, "peers")
        os.mkdir(peers_folder)
        peers, p = start_peers(peers_folder)
        try:
            work = os.path.join(folder, "work")
            os.mkdir(work)
            data = os.urandom(1 << 20) * (SIZE >> 20)
            for where in (work, p["ftp_root"], p["http_root"]):
                with open(os.path.join(where, "big.bin"), "wb") as f:
                    f.write(data)
                with open(os.path.join(where, "one.bin"), "wb") as f:
                    f.write(b"1")
            env = {**os.environ, "ZYPROTOCOL_KNOWN_HOSTS": p["known_hosts"]}
            sftp = ["sftp", "-q", "-b", "-", "-F", "/dev/null", "-o", f"UserKnownHostsFile={p['known_hosts']}",
                    "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-i", p["client_key"],
                    "-P", p["target_port"], f"{p['user']}@127.0.0.1"]
            ftp_url = f"ftp://ftpuser:ftp-secret@127.0.0.1:{p['ftp_port']}"
            http_url = f"http://127.0.0.1:{p['http_port']}"
            big, out = os.path.join(work, "big.bin"), os.path.join(work, "out.bin")
            rows = {
                "sftp get": (
                    lambda: run_library(bench, ["sftp", p["target_port"], p["user"], p["client_key"], "get", big, out], env),
                    lambda name: run_reference(sftp, f"get {os.path.join(work, name)} {out}\n"),
                    "OpenSSH's sftp", ">= 0.9"),
                "sftp put": (
                    lambda: run_library(bench, ["sftp", p["target_port"], p["user"], p["client_key"], "put",
                                                os.path.join(work, "stored.bin"), big], env),
                    lambda name: run_reference(sftp, f"put {os.path.join(work, name)} {os.path.join(work, 'stored.bin')}\n"),
                    "OpenSSH's sftp", ">= 0.5"),
                "ftp RETR": (
                    lambda: run_library(bench, ["ftp", p["ftp_port"], "ftpuser", "ftp-secret", "get", "/big.bin", out], env),
                    lambda name: run_reference(["curl", "-s", "-o", out, f"{ftp_url}/{name}"]),
                    "curl", ">= 1.5"),
                "ftp STOR": (
                    lambda: run_library(bench, ["ftp", p["ftp_port"], "ftpuser", "ftp-secret", "put", "/stored.bin", big], env),
                    lambda name: run_reference(["curl", "-s", "-T", os.path.join(work, name), f"{ftp_url}/stored.bin"]),
                    "curl", ">= 0.9"),
                "HTTP download": (
                    lambda: run_library(bench, ["http", f"{http_url}/big.bin", out], env),
                    lambda name: run_reference(["curl", "-s", "-o", out, f"{http_url}/{name}"]),
                    "curl", ">= 1.0"),
            }
            results = {}
            for title, (library, reference, _, _) in rows.items():
                mine, theirs, mine_cpu, their_cpu = [], [], [], []
                for _ in range(ROUNDS):
                    seconds, cpu = library()
                    mine.append(seconds)
                    mine_cpu.append(cpu)
                    start_seconds, start_cpu = reference("one.bin")
                    seconds, cpu = reference("big.bin")
                    theirs.append(max(seconds - start_seconds, 1e-6))
                    their_cpu.append(max(cpu - start_cpu, 0.0))
                results[title] = (statistics.median(mine), statistics.median(theirs),
                                  statistics.median(mine_cpu), statistics.median(their_cpu))
        finally:
            peers.stdin.close()
            peers.wait(30)
    mb = SIZE / 1e6
    gib = SIZE / 2**30
    table = ["| transfer of 256 MiB | reference in the same run | library MB/s | reference MB/s | ratio | target | "
             "library CPU s/GiB | reference CPU s/GiB |", "|---|---|---:|---:|---:|---|---:|---:|"]
    for title, (mine, theirs, mine_cpu, their_cpu) in results.items():
        _, _, who, target = rows[title]
        table.append(f"| {title} | {who} | {mb / mine:,.0f} | {mb / theirs:,.0f} | {theirs / mine:.2f} | {target} | "
                     f"{mine_cpu / gib:.2f} | {their_cpu / gib:.2f} |")
    machine = f"{platform.machine()}, {os.cpu_count()} logical processors, Python {platform.python_version()}"
    text = ("# Performance of file transfers\n\n"
            "Measured by `make bench` (`bench/transfers.py`) on loopback against the test servers (OpenSSH's sshd "
            "with its sftp server, pyftpdlib, nginx), files on tmpfs, the median of three interleaved rounds. The "
            "ratio is the library's speed over the reference's. The references' own connect and login are "
            "measured with a one-byte file and taken off. CPU is the library's process (host and module "
            "together) against the client's process; the servers' CPU is in neither. The targets are goals, "
            "not assertions.\n\n"
            f"Measured {datetime.date.today().isoformat()} on {machine}.\n\n" + "\n".join(table) + "\n")
    with open(os.path.join(TOP, "docs", "performance-transfers.md"), "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
