#!/usr/bin/env python3
"""Runs every example of docs/builtins.md and checks its documented output.

Usage: builtin_examples.py SOURCE_DIR BIN_DIR

Each built-in of the runtime's table (runtime/image/image_format.h) must have
a "### `name`" section with an ```awk block followed by a ```text block; the
other sections may hold such pairs too.  Every example runs as "vexc PROGRAM" (POSIX rules) and "vexc --classic PROGRAM" in
an empty folder, without a terminal and with standard input empty; both runs
must print exactly the documented text, nothing on standard error, and end
with status 0 (an `abort(N)` example with status N).  A block opened with
"```awk --classic" shows a rule of the classic mode and runs only there.
"""
import os, re, subprocess, sys, tempfile


def table_names(source):
    text = open(os.path.join(source, "runtime/image/image_format.h")).read()
    return re.findall(r'X\((\d+), \w+, "([^"]+)"', text)


def examples(source):
    text = open(os.path.join(source, "docs/builtins.md")).read()
    builtins, others = {}, {}
    for section in re.split(r"^(?=##+ )", text, flags=re.M)[1:]:
        heading = section.split("\n", 1)[0]
        pairs = re.findall(r"```awk( --classic)?\n(.*?)```\n```text\n(.*?)```", section, flags=re.S)
        if heading.startswith("### "):
            builtins[re.match(r"### `([^`]+)`", heading).group(1)] = pairs
        elif pairs:
            others[heading] = pairs
    return builtins, others


def run(bin_dir, program, classic):
    with tempfile.TemporaryDirectory() as work:
        command = [os.path.join(bin_dir, "vexc")] + (["--classic"] if classic else []) + [program]
        return subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                              start_new_session=True, timeout=30)


def main():
    source, bin_dir = sys.argv[1], sys.argv[2]
    names = table_names(source)
    documented, sections = examples(source)
    failures = []
    if len(names) != 120:
        failures.append(f"the built-in table has {len(names)} entries, not 120")
    for number, name in names:
        if name not in documented:
            failures.append(f"{number} {name}: no section in docs/builtins.md")
        elif not documented[name]:
            failures.append(f"{number} {name}: no example with its output")
    table = {name for _, name in names}
    for name in documented:
        if name not in table:
            failures.append(f"{name}: documented but not a built-in")
    ran = 0
    for name, pairs in list(documented.items()) + list(sections.items()):
        for only_classic, program, expected in pairs:
            abort = re.search(r"abort\((\d+)\)", program)
            status = int(abort.group(1)) if abort else 0
            for classic in (True,) if only_classic else (False, True):
                mode = "--classic" if classic else "POSIX"
                r = run(bin_dir, program, classic)
                ran += 1
                out, err = r.stdout.decode("latin-1"), r.stderr.decode("latin-1")
                if out != expected or err or r.returncode != status:
                    failures.append(f"{name} ({mode}): status {r.returncode}\n--- expected\n{expected}"
                                    f"--- got\n{out}--- stderr\n{err}")
    for f in failures:
        print("FAIL", f)
    print(f"{ran} runs, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
