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
# The scripts host threads call: one that answers at once and never gives the lock up (busy), one
# that computes about 5 us a call, one that sleeps 1 ms (waiting).
SCRIPTS = [("busy script", "Quick", ">= 0.5"), ("computing script", "Busy", ""), ("waiting script", "Waiting", ">= 7.5")]
LIVE = [1, 100, 1000, 10000]


@dataclass
class Table:
    """Each row: the library, the library with its lock queue turned off, and the reference,
    all from this run."""
    lines: list[str] = field(default_factory=lambda: [
        "| row | reference in the same run | library | reference | ratio | without the queue | its ratio | target |",
        "|---|---|---:|---:|---:|---:|---:|---|"])

    def add(self, title: str, reference: str, mine: float, ref: float, target: str = "reported",
            ungated: float | None = None, ungated_ref: float | None = None) -> None:
        ungated_ref = ref if ungated_ref is None else ungated_ref
        off = ("", "") if ungated is None else (f"{ungated:,.0f}", f"{ungated / ungated_ref:.2f}")
        self.lines.append(f"| {title} | {reference} | {mine:,.0f} | {ref:,.0f} | {mine / ref:.2f} | "
                          f"{off[0]} | {off[1]} | {target} |")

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


GATE_OFF = {"ZYPROTOCOL_HOST_GATE": "0"}


def medians(binary: str, env: dict[str, str] | None = None) -> dict[str, dict]:
    # The median of repeated runs: one slow run on a shared machine moves it little.
    report = json.loads(run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5", "--benchmark_repetitions=5",
                             "--benchmark_report_aggregates_only=true"], env))
    return {b["run_name"]: b for b in report["benchmarks"] if b.get("aggregate_name") == "median"}


def main() -> int:
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build-bench", "bench", "zy_bench")
    results, ungated = medians(binary), medians(binary, GATE_OFF)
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
            table.add(title, reference, per_operation(count(mine), **counts), per_operation(count(ref), **counts), target,
                      per_operation(count(mine), GATE_OFF, **counts))
        with tempfile.TemporaryDirectory() as scratch:
            sink = os.path.join(scratch, "debug.log")
            unset = per_operation(count("SendCmd_Library"))
            table.add("SendCmd with the debug sink set to a file (instructions)", "the sink unset",
                      per_operation(count("SendCmd_Library"), {"ZYPROTOCOL_DEBUG_OUTPUT": sink}), unset)
            start_stop = per_operation(count("StartStop_Library"), low=20, high=60)
            by_hand = per_operation(lambda n: [binary, "--start-stop-by-hand", str(n), scratch], low=2, high=6)
            table.add("InitializeLib and UninitializeLib (instructions)",
                      "Py_Initialize, an import and Py_FinalizeEx by hand", start_stop, by_hand, "reported",
                      per_operation(count("StartStop_Library"), GATE_OFF, low=20, high=60))

    time = lambda name, r=results: r[name]["real_time"]
    rate = lambda name, r=results: r[name]["items_per_second"]
    table.add("SendCmd, in time (ns)", "hand-written floor", time("SendCmd_Library"), time("SendCmd_Floor"), "<= 1.25",
              time("SendCmd_Library", ungated), time("SendCmd_Floor", ungated))
    one_live = time("SendCmd_LiveSessions/1/1")
    for title, name in (("the first made", "SendCmd_LiveSessions/10000/0"), ("the last made", "SendCmd_LiveSessions/10000/1")):
        table.add(f"SendCmd with 10,000 live sessions, {title} (ns)", "one live session", time(name), one_live, "<= 1.05",
                  time(name, ungated), time("SendCmd_LiveSessions/1/1", ungated))
    table.add("notify of 16 bytes into a full buffer (ns per 100)", "the same into an empty buffer",
              time("Notify16_FullBuffer"), time("Notify16_EmptyBuffer"), "<= 1.5",
              time("Notify16_FullBuffer", ungated), time("Notify16_EmptyBuffer", ungated))
    for script, name, target in SCRIPTS:
        one, one_ungated = rate(f"Threads_{name}/real_time/threads:1"), rate(f"Threads_{name}/real_time/threads:1", ungated)
        for n in THREADS[1:]:
            row = f"Threads_{name}/real_time/threads:{n}"
            table.add(f"{script}, {n} host threads (calls/s)", "one thread", rate(row), one,
                      target if n == 8 else "", rate(row, ungated), one_ungated)
    mixed, mixed_ungated = json.loads(run([binary, "--mixed", "4"])), json.loads(run([binary, "--mixed", "4"], GATE_OFF))
    table.add("half of 8 threads waiting, beside 4 computing (calls/s)", "the 4 waiting ones alone",
              mixed["waiting_together"], mixed["waiting_alone"], ">= 0.75",
              mixed_ungated["waiting_together"], mixed_ungated["waiting_alone"])
    table.add("half of 8 threads computing, beside 4 waiting (calls/s)", "the 4 computing ones alone",
              mixed["busy_together"], mixed["busy_alone"], "reported",
              mixed_ungated["busy_together"], mixed_ungated["busy_alone"])
    for n in (1, 8):
        table.add(f"{n} host thread(s) while a thread of the script computes (calls/s)", "the same without it",
                  rate(f"Threads_WithScriptThread/real_time/threads:{n}"), rate(f"Threads_Quick/real_time/threads:{n}"),
                  "reported", rate(f"Threads_WithScriptThread/real_time/threads:{n}", ungated),
                  rate(f"Threads_Quick/real_time/threads:{n}", ungated))
    print(table.text())

    plots = []
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(6, 4))
        for (script, name, _), color in zip(SCRIPTS, ("C0", "C1", "C2")):
            for source, style, suffix in ((results, "-", ""), (ungated, "--", ", without the queue")):
                rates = [rate(f"Threads_{name}/real_time/threads:{n}", source) for n in THREADS]
                ax.plot(THREADS, [r / rates[0] for r in rates], style, color=color, marker="o", label=script + suffix)
        ax.set_yscale("log")
        ax.set_xlabel("host threads, each on its own session")
        ax.set_ylabel("calls per second, against one thread")
        ax.set_xticks(THREADS)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7)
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
                  "machine; times and rates come from Google Benchmark and vary from run to run. Each row is also "
                  "measured with the queue in front of the interpreter lock turned off (`ZYPROTOCOL_HOST_GATE=0`), "
                  "against its own reference from the same run. The targets are goals for the code, not "
                  "assertions.\n\n")
        out.write(f"Measured {datetime.date.today().isoformat()} on {machine}.\n\n")
        out.write(table.text() + "\n")
        for plot in plots:
            out.write(f"\n![{plot}]({plot})\n")
    print("\nwritten to docs/performance.md" + (" and its plots" if plots else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
