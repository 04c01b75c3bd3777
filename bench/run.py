#!/usr/bin/env python3
"""Runs the benchmark and prints one table of ratios, each against a reference measured in the
same run: instruction counts from callgrind for the single-threaded rows (repeatable on a noisy
machine), times for the rest. Writes docs/performance.md beside the table."""
from __future__ import annotations

import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


@dataclass
class Row:
    title: str
    measured: str
    reference: str
    reference_title: str
    target: str
    kind: str  # "time": ns per operation; "rate": items per second; "count": instructions


SINGLE = [
    Row("SendCmd through the export", "SendCmd_Library", "SendCmd_Floor", "hand-written floor", "<= 1.25", "count"),
    Row("Pwd through the export", "Pwd_Library", "Pwd_Floor", "hand-written floor", "<= 1.25", "count"),
    Row("Login on a logged-in session", "Login_Library", "LockedFlag_Floor", "a flag read under a lock", "<= 1.25", "count"),
    Row("RecvCmdMsg on an empty buffer", "RecvCmdMsg_Library", "LockedFlag_Floor", "a flag read under a lock", "<= 1.25", "count"),
    Row("GetLibLastError", "GetLibLastError_Library", "AtomicExchange_Floor", "one atomic exchange", "<= 2", "count"),
]
TIMED = [
    Row("SendCmd, in time", "SendCmd_Library", "SendCmd_Floor", "hand-written floor", "<= 1.25", "time"),
    Row("SendCmd with 10,000 live sessions, first made", "SendCmd_10000Sessions_First", "SendCmd_Library", "one live session", "<= 1.05", "time"),
    Row("SendCmd with 10,000 live sessions, last made", "SendCmd_10000Sessions_Last", "SendCmd_Library", "one live session", "<= 1.05", "time"),
    Row("notify of 16 bytes into a full buffer", "Notify16_FullBuffer", "Notify16_EmptyBuffer", "the same into an empty buffer", "<= 1.5", "time"),
]
THREADS = [2, 4, 8, 14]


def run_benchmark(binary: str) -> dict[str, dict]:
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.3"], check=True,
                         capture_output=True, text=True, timeout=1800).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def instructions(binary: str, row: str) -> float | None:
    """Instructions of one operation: the difference of two counted runs, divided."""
    if not shutil.which("valgrind"):
        return None
    counts = []
    for n in (2000, 6000):
        with tempfile.NamedTemporaryFile(suffix=".out") as out:
            done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name, binary,
                                   "--count", row, str(n)], capture_output=True, text=True, timeout=900)
            if done.returncode != 0:
                return None
            total = [line for line in open(out.name) if line.startswith("totals:") or line.startswith("summary:")]
            counts.append(int(total[-1].split()[1]))
    return (counts[1] - counts[0]) / 4000


def main() -> int:
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build-bench", "bench", "zy_bench")
    results = run_benchmark(binary)
    lines = ["| row | reference in the same run | library | reference | ratio | target |", "|---|---|---:|---:|---:|---|"]

    for row in SINGLE:
        mine, ref = instructions(binary, row.measured), instructions(binary, row.reference)
        if mine is None or ref is None:
            continue
        lines.append(f"| {row.title} (instructions) | {row.reference_title} | {mine:,.0f} | {ref:,.0f} | "
                     f"{mine / ref:.2f} | {row.target} |")
    for row in TIMED:
        mine, ref = results[row.measured]["real_time"], results[row.reference]["real_time"]
        lines.append(f"| {row.title} (ns) | {row.reference_title} | {mine:,.0f} | {ref:,.0f} | {mine / ref:.2f} | {row.target} |")
    for script, target in (("Busy", "at 8 threads >= 0.5"), ("Waiting", "at 8 threads >= 7.5")):
        one = results[f"Threads_{script}/real_time/threads:1"]["items_per_second"]
        for n in THREADS:
            rate = results[f"Threads_{script}/real_time/threads:{n}"]["items_per_second"]
            lines.append(f"| {script.lower()} script, {n} host threads (calls/s) | one thread | {rate:,.0f} | {one:,.0f} | "
                         f"{rate / one:.2f} | {target if n == 8 else ''} |")
    table = "\n".join(lines)
    print(table)

    machine = f"{platform.machine()}, {os.cpu_count()} logical processors, Python {platform.python_version()}"
    doc = os.path.join(TOP, "docs", "performance.md")
    with open(doc, "w") as out:
        out.write("# Performance\n\n")
        out.write("What the library adds to each call, against the same work written by hand against the "
                  "runtime's C API, measured side by side in one run of `make bench` (`bench/`). Instruction "
                  "counts come from callgrind and repeat on a noisy machine; times and rates from Google "
                  "Benchmark.\n\n")
        out.write(f"Measured {datetime.date.today().isoformat()} on {machine}.\n\n")
        out.write(table + "\n")
    print(f"\nwritten to {os.path.relpath(doc, TOP)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
