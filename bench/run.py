#!/usr/bin/env python3
"""Runs the benchmark programs under vexrun (pre-compiled image), vexc
(compile and go), mawk, gawk and original-awk, alternating the commands run
by run, and prints median times, ratios to mawk, a geometric mean and the
peak memory of distinct_keys.  Every output of vexrun and vexc is compared
with mawk's (or, where mawk's differs, gawk's).

usage: bench/run.py [--size MB] [--runs N] [--only NAME,...] [--bin DIR]
                    [--no-install] [--classic] [--peers NAME,...]

--peers limits the peer AWKs run (mawk is needed for the ratios).

--classic compiles with vexc --classic (the runtime's classic rules instead
of POSIX AWK's), to compare the two modes.

A program whose output lines come in the order of a for (k in a) walk says
so with a line "# output order: any" (our walks are sorted, mawk's follow its
hash): its outputs are compared as sorted lines.  A program that reads no
input says "# input: none".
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
PEERS = {"mawk": "mawk", "gawk": "gawk", "original-awk": "original-awk"}


def ensure_peers(install):
    missing = [pkg for cmd, pkg in PEERS.items() if shutil.which(cmd) is None]
    if not missing or not install:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    print("installing %s with apt-get" % " ".join(missing), file=sys.stderr)
    subprocess.run(sudo + ["apt-get", "update", "-q"], env=env, stdout=subprocess.DEVNULL)
    status = subprocess.run(sudo + ["apt-get", "install", "-y", "-q"] + missing, env=env,
                            stdout=subprocess.DEVNULL).returncode
    if status != 0:
        print("apt-get could not install %s; going on without" % " ".join(missing), file=sys.stderr)


def measure(argv, stdout_path):
    """Wall time, peak resident set (KiB) and exit status of one run."""
    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
    return elapsed, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def same_output(path_a, path_b, any_order):
    # Compared in pieces: a child forked while this process holds a large
    # output would start with that resident size, which the kernel counts in
    # the child's peak.
    if any_order:
        with open(path_a, "rb") as a, open(path_b, "rb") as b:
            return sorted(a.read().splitlines()) == sorted(b.read().splitlines())
    with open(path_a, "rb") as a, open(path_b, "rb") as b:
        while True:
            x, y = a.read(1 << 16), b.read(1 << 16)
            if x != y:
                return False
            if not x:
                return True


def main():
    parser = argparse.ArgumentParser(description="vex benchmark suite")
    parser.add_argument("--size", type=float, default=50.0, help="input size in MB (default 50)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each command (default 3)")
    parser.add_argument("--only", default="", help="comma-separated program names")
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"),
                        help="directory holding vexc and vexrun (default build/bin)")
    parser.add_argument("--peers", default=",".join(PEERS), help="peer AWKs to run (default all)")
    parser.add_argument("--no-install", action="store_true", help="do not apt-get missing peer AWKs")
    parser.add_argument("--classic", action="store_true", help="compile with vexc --classic")
    args = parser.parse_args()

    vexc = os.path.join(args.bin, "vexc")
    vexrun = os.path.join(args.bin, "vexrun")
    for tool in (vexc, vexrun):
        if not os.access(tool, os.X_OK):
            sys.exit("%s is missing: build it first or name its directory with --bin" % tool)
    ensure_peers(not args.no_install)

    data = os.path.join(HERE, "data-%gMB.txt" % args.size)
    if not os.path.exists(data):
        subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), "--size", str(args.size),
                        data + ".part"], check=True)
        os.replace(data + ".part", data)

    programs = sorted(p[:-4] for p in os.listdir(os.path.join(HERE, "programs")) if p.endswith(".awk"))
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - set(programs)
        if unknown:
            sys.exit("no such program: %s" % ", ".join(sorted(unknown)))
        programs = [p for p in programs if p in wanted]

    work = tempfile.mkdtemp(prefix="vexbench.")
    names = ["vexrun", "vexc"] + [p for p in PEERS if p in args.peers.split(",") and shutil.which(p)]
    print("input %s (%g MB), median of %d runs, seconds" % (os.path.basename(data), args.size, args.runs))
    print("%-18s" % "program" + "".join("%13s" % n for n in names) + "%10s%10s" % ("vexrun/m", "vexc/m"))
    ratios = {"vexrun": [], "vexc": []}
    problems = []
    peak = None
    for prog in programs:
        source = os.path.join(HERE, "programs", prog + ".awk")
        text = open(source).read()
        any_order = "# output order: any" in text
        operands = [] if "# input: none" in text else [data]
        image = os.path.join(work, prog + ".ae")
        mode = ["--classic"] if args.classic else []
        subprocess.run([vexc] + mode + ["-o", image, "-f", source], check=True)
        commands = {"vexrun": [vexrun, image] + operands, "vexc": [vexc] + mode + ["-f", source] + operands}
        for peer in names[2:]:
            commands[peer] = [peer, "-f", source] + operands
        times = {n: [] for n in names}
        memory = {n: 0 for n in names}
        for _ in range(args.runs):
            for n in names:  # alternate the commands run by run
                elapsed, rss, status = measure(commands[n], os.path.join(work, n + ".out"))
                times[n].append(elapsed)
                memory[n] = max(memory[n], rss)
                if status != 0:
                    problems.append("%s: %s exited with status %d" % (prog, n, status))
        med = {n: median(times[n]) for n in names}
        row = "%-18s" % prog + "".join("%13.3f" % med[n] for n in names)
        if "mawk" in med and med["mawk"] > 0:
            for n in ("vexrun", "vexc"):
                ratios[n].append(med[n] / med["mawk"])
            row += "%10.2f%10.2f" % (med["vexrun"] / med["mawk"], med["vexc"] / med["mawk"])
            mawk_out = os.path.join(work, "mawk.out")
            gawk_out = os.path.join(work, "gawk.out")
            # mawk prints integers beyond 32 bits with %.6g: gawk's output
            # (which POSIX AWK programs follow there) is accepted as well.
            differ = [n for n in ("vexrun", "vexc")
                      if not same_output(os.path.join(work, n + ".out"), mawk_out, any_order)
                      and not ("gawk" in med and not args.classic
                               and same_output(os.path.join(work, n + ".out"), gawk_out, any_order))]
            if differ:
                row += "  (output of %s differs from mawk)" % " and ".join(differ)
                problems.append("%s: output of %s differs from mawk" % (prog, " and ".join(differ)))
        print(row, flush=True)
        if prog == "distinct_keys":
            peak = memory
    if peak:
        line = "peak memory of distinct_keys (KiB): " + ", ".join("%s %d" % (n, peak[n]) for n in names)
        if peak.get("mawk"):
            line += "; vexrun/mawk %.2f, vexc/mawk %.2f" % (peak["vexrun"] / peak["mawk"],
                                                          peak["vexc"] / peak["mawk"])
        print(line)
    for n in ("vexrun", "vexc"):
        if ratios[n]:
            geo = math.exp(sum(math.log(r) for r in ratios[n]) / len(ratios[n]))
            worst = max(range(len(ratios[n])), key=lambda i: ratios[n][i])
            print("geometric mean %s/mawk: %.2f (worst %s %.2f)" % (n, geo, programs[worst], ratios[n][worst]))
    for p in problems:
        print("PROBLEM " + p)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
