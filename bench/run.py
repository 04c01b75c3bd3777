#!/usr/bin/env python3
"""Runs the benchmark and prints one table of ratios, each against a reference measured in the
same run: instruction counts from callgrind for the single-threaded rows (repeatable on a noisy
machine), times and rates for the rest. Writes docs/performance.md and its plots."""
from __future__ import annotations

import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
DOCS = os.path.join(TOP, "docs")
THREADS = [1, 2, 4, 8, 14]
LIVE = [1, 100, 1000, 10000]


@dataclass
class Table:
    lines: list[str] = field(default_factory=lambda: [
        "| row | reference in the same run | library | reference | ratio | target |",
        "|---|---|---:|---:|---:|---|"])

    def add(self, title: str, reference: str, mine: float, ref: float, target: str = "reported") -> None:
        self.lines.append(f"| {title} | {reference} | {mine:,.0f} | {ref:,.0f} | {mine / ref:.2f} | {target} |")

    def text(self) -> str:
        return "\n".join(self.lines)


def run(argv: list[str], env: dict[str, str] | None = None, timeout: int = 1800) -> str:
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})}).stdout


def callgrind_total(argv: list[str], env: dict[str, str] | None = None) -> int:
    # A fixed hash seed: the runtime's start-up then costs the same in both counted runs.
    env = {"PYTHONHASHSEED": "0", **(env or {})}
    with tempfile.NamedTemporaryFile(suffix=".out") as out:
        run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name] + argv, env, timeout=900)
        totals = [line for line in open(out.name) if line.startswith(("totals:", "summary:"))]
        return int(totals[-1].split()[1])


def per_operation(argv_for: "callable[[int], list[str]]", env: dict[str, str] | None = None,
                  low: int = 2000, high: int = 6000) -> float:
    """Instructions of one operation: the difference of two counted runs, divided."""
    return (callgrind_total(argv_for(high), env) - callgrind_total(argv_for(low), env)) / (high - low)


def main() -> int:
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build-bench", "bench", "zy_bench")
    # The median of repeated runs: one slow run on a shared machine moves it little.
    report = json.loads(run([binary, "--benchmark_format=json", "--benchmark_min_time=0.2", "--benchmark_repetitions=5",
                             "--benchmark_report_aggregates_only=true"]))
    results = {b["run_name"]: b for b in report["benchmarks"] if b.get("aggregate_name") == "median"}
    table = Table()

    if shutil.which("valgrind"):
        count = lambda row: (lambda n: [binary, "--count", row, str(n)])
        # Operations of a few hundred instructions are counted in larger numbers, so that what
        # differs between two runs besides them stays far below one instruction per operation.
        few, many = {}, {"low": 100000, "high": 300000}
        for title, mine, ref, reference, target, counts in [
            ("SendCmd through the export (instructions)", "SendCmd_Library", "SendCmd_Floor", "hand-written floor",
             "<= 1.25", few),
            ("Pwd through the export (instructions)", "Pwd_Library", "Pwd_Floor", "hand-written floor", "<= 1.25", few),
            ("Login on a logged-in session (instructions)", "Login_Library", "RegistryLookup_Floor",
             "a handle looked up under a lock, a flag read", "<= 1.25", many),
            ("RecvCmdMsg on an empty buffer (instructions)", "RecvCmdMsg_Library", "RegistryLookup_Floor",
             "a handle looked up under a lock, a flag read", "<= 1.25", many),
            ("GetLibLastError (instructions)", "GetLibLastError_Library", "AtomicExchange_Floor", "one atomic exchange",
             "<= 2", many),
        ]:
            table.add(title, reference, per_operation(count(mine), **counts), per_operation(count(ref), **counts), target)
        with tempfile.TemporaryDirectory() as scratch:
            sink = os.path.join(scratch, "debug.log")
            unset = per_operation(count("SendCmd_Library"))
            table.add("SendCmd with the debug sink set to a file (instructions)", "the sink unset",
                      per_operation(count("SendCmd_Library"), {"ZYPROTOCOL_DEBUG_OUTPUT": sink}), unset)
            start_stop = per_operation(count("StartStop_Library"), low=20, high=60)
            by_hand = per_operation(lambda n: [binary, "--start-stop-by-hand", str(n), scratch], low=2, high=6)
            table.add("InitializeLib and UninitializeLib (instructions)",
                      "Py_Initialize, an import and Py_FinalizeEx by hand", start_stop, by_hand)

    time = lambda name: results[name]["real_time"]
    rate = lambda name: results[name]["items_per_second"]
    table.add("SendCmd, in time (ns)", "hand-written floor", time("SendCmd_Library"), time("SendCmd_Floor"), "<= 1.25")
    one_live = time("SendCmd_LiveSessions/1/1")
    table.add("SendCmd with 10,000 live sessions, the first made (ns)", "one live session",
              time("SendCmd_LiveSessions/10000/0"), one_live, "<= 1.05")
    table.add("SendCmd with 10,000 live sessions, the last made (ns)", "one live session",
              time("SendCmd_LiveSessions/10000/1"), one_live, "<= 1.05")
    table.add("notify of 16 bytes into a full buffer (ns per 100)", "the same into an empty buffer",
              time("Notify16_FullBuffer"), time("Notify16_EmptyBuffer"), "<= 1.5")
    for script, target in (("Busy", ">= 0.5"), ("Waiting", ">= 7.5")):
        one = rate(f"Threads_{script}/real_time/threads:1")
        for n in THREADS[1:]:
            table.add(f"{script.lower()} script, {n} host threads (calls/s)", "one thread",
                      rate(f"Threads_{script}/real_time/threads:{n}"), one, target if n == 8 else "")
    mixed = json.loads(run([binary, "--mixed", "2"]))
    table.add("half of 8 threads waiting, beside 4 busy ones (calls/s)", "the 4 waiting ones alone",
              mixed["waiting_together"], mixed["waiting_alone"], ">= 0.75")
    table.add("half of 8 threads busy, beside 4 waiting ones (calls/s)", "the 4 busy ones alone",
              mixed["busy_together"], mixed["busy_alone"])
    for n in (1, 8):
        table.add(f"{n} host thread(s) while a thread of the script computes (calls/s)", "the same without it",
                  rate(f"Threads_WithScriptThread/real_time/threads:{n}"), rate(f"Threads_Quick/real_time/threads:{n}"))
    print(table.text())

    plots = []
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(6, 4))
        for script in ("Busy", "Waiting"):
            rates = [rate(f"Threads_{script}/real_time/threads:{n}") for n in THREADS]
            ax.plot(THREADS, [r / rates[0] for r in rates], marker="o", label=f"{script.lower()} script")
        ax.set_xlabel("host threads, each on its own session")
        ax.set_ylabel("calls per second, against one thread")
        ax.set_xticks(THREADS)
        ax.grid(True, alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(os.path.join(DOCS, "performance-threads.png"), dpi=100)
        plots.append("performance-threads.png")

        fig, ax = plt.subplots(figsize=(6, 4))
        ax.plot(LIVE, [time(f"SendCmd_LiveSessions/{n}/1") for n in LIVE], marker="o")
        ax.set_xscale("log")
        ax.set_xlabel("live sessions")
        ax.set_ylabel("SendCmd on the last one made (ns)")
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
        fig.tight_layout()
        fig.savefig(os.path.join(DOCS, "performance-sessions.png"), dpi=100)
        plots.append("performance-sessions.png")
    except ImportError:
        print("(no plots: python3-matplotlib is not installed)")

    machine = f"{platform.machine()}, {os.cpu_count()} logical processors, Python {platform.python_version()}"
    with open(os.path.join(DOCS, "performance.md"), "w") as out:
        out.write("# Performance\n\n"
                  "What the library adds to each call, measured in one run of `make bench` (`bench/`) beside a "
                  "reference in the same run: the same work written by hand against the runtime's C API, or the "
                  "same call under other conditions. Instruction counts come from callgrind and repeat on a noisy "
                  "machine; times and rates come from Google Benchmark and vary from run to run. The targets are "
                  "goals for the code, not assertions.\n\n")
        out.write(f"Measured {datetime.date.today().isoformat()} on {machine}.\n\n")
        out.write(table.text() + "\n")
        for plot in plots:
            out.write(f"\n![{plot}]({plot})\n")
    print("\nwritten to docs/performance.md" + (" and its plots" if plots else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
