#!/usr/bin/env python3
"""Runs the benchmark programs under vexrun (pre-compiled image), vexc
(compile and go), mawk, gawk and original-awk, alternating the commands run
by run, and prints median times, ratios to mawk, a geometric mean and peak
memory.

usage: bench/run.py [--size MB] [--runs N] [--only NAME,...] [--no-install]
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIN = os.path.join(ROOT, "build", "bin")
PEERS = {"mawk": "mawk", "gawk": "gawk", "original-awk": "original-awk"}


def ensure_peers(install):
    missing = [pkg for cmd, pkg in PEERS.items() if shutil.which(cmd) is None]
    if missing and install:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(sudo + ["apt-get", "install", "-y", "-q"] + missing, check=True, env=env)


def measure(argv, stdout_path):
    """Wall time and peak resident set (KiB) of one run."""
    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_maxrss, proc.returncode


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=float, default=50.0, help="input size in MB (default 50)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="")
    parser.add_argument("--no-install", action="store_true")
    args = parser.parse_args()

    ensure_peers(not args.no_install)
    work = tempfile.mkdtemp(prefix="vexbench.")
    data = os.path.join(HERE, "data-%gMB.txt" % args.size)
    if not os.path.exists(data):
        subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), "--size", str(args.size), data],
                       check=True)

    programs = sorted(p[:-4] for p in os.listdir(os.path.join(HERE, "programs")) if p.endswith(".awk"))
    if args.only:
        wanted = set(args.only.split(","))
        programs = [p for p in programs if p in wanted]

    vexc = os.path.join(BIN, "vexc")
    vexrun = os.path.join(BIN, "vexrun")
    names = ["vexrun", "vexc"] + [p for p in PEERS if shutil.which(p)]
    print("%-18s" % "program" + "".join("%12s" % n for n in names) + "%10s%10s" % ("vexrun/m", "vexc/m"))
    ratios = {"vexrun": [], "vexc": []}
    for prog in programs:
        source = os.path.join(HERE, "programs", prog + ".awk")
        image = os.path.join(work, prog + ".ae")
        subprocess.run([vexc, "-o", image, "-f", source], check=True)
        uses_input = "BEGIN {" not in open(source).read().split("\n")[0]
        operands = [data] if uses_input else []
        commands = {
            "vexrun": [vexrun, image] + operands,
            "vexc": [vexc, "-f", source] + operands,
        }
        for peer in names[2:]:
            commands[peer] = [peer, "-f", source] + operands
        times = {n: [] for n in names}
        memory = {n: 0 for n in names}
        for _ in range(args.runs):
            for n in names:  # alternate the commands run by run
                elapsed, rss, _ = measure(commands[n], os.path.join(work, n + ".out"))
                times[n].append(elapsed)
                memory[n] = max(memory[n], rss)
        med = {n: median(times[n]) for n in names}
        row = "%-18s" % prog + "".join("%12.3f" % med[n] for n in names)
        if "mawk" in med and med["mawk"] > 0:
            for n in ("vexrun", "vexc"):
                ratios[n].append(med[n] / med["mawk"])
            row += "%10.2f%10.2f" % (med["vexrun"] / med["mawk"], med["vexc"] / med["mawk"])
            same = open(os.path.join(work, "vexrun.out"), "rb").read() == open(os.path.join(work, "mawk.out"), "rb").read()
            if not same:
                row += "  (output differs from mawk)"
        print(row)
        if prog == "distinct_keys" and "mawk" in memory:
            print("%-18s peak KiB: " % "" + ", ".join("%s %d" % (n, memory[n]) for n in names) +
                  "  (vexrun/mawk %.2f)" % (memory["vexrun"] / max(1, memory["mawk"])))
    for n in ("vexrun", "vexc"):
        if ratios[n]:
            geo = math.exp(sum(math.log(r) for r in ratios[n]) / len(ratios[n]))
            print("geometric mean %s/mawk: %.2f (worst %.2f)" % (n, geo, max(ratios[n])))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
