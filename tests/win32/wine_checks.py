#!/usr/bin/env python3
"""Checks of the Windows build under Wine that need both systems at once or
a console: programs bound across systems, images moving between them, and
the uninstaller on a fake installation under the Wine drive C:, answered
through a pseudo-terminal.

  wine_checks.py --host-bin build/bin --win-bin build-win32/bin \
                 --wine build-win32/wine-run --prefix build-win32/wineprefix

Exit status 0 when every check passes, 1 otherwise (each failure is shown).
"""
import argparse
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

failures = []


def check(name, got, expected):
    if got != expected:
        failures.append(name)
        print(f"FAIL {name}\n  expected: {expected!r}\n  got:      {got!r}")
    else:
        print(f"ok   {name}")


def run(command, cwd, stdin=b"", env=None):
    r = subprocess.run(command, cwd=cwd, input=stdin, capture_output=True, env=env, timeout=120)
    return r.returncode, r.stdout, r.stderr


def run_with_terminal(command, cwd, typed, env=None):
    """Runs command with a pseudo-terminal as standard input (the console
    Wine gives the program) and standard output a pipe; types the answers
    one line at a time as the program waits.  Returns status and output."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(command, cwd=cwd, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)
    os.close(slave)
    deadline = time.time() + 120
    out = b""
    pending = list(typed)
    last_typed = 0.0
    while proc.poll() is None and time.time() < deadline:
        ready, _, _ = select.select([proc.stdout, master], [], [], 0.2)
        if proc.stdout in ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            out += chunk
        if master in ready:
            try:
                os.read(master, 65536)  # what the console echoes or draws
            except OSError:
                pass
        # An answer once the program has shown its question and gone quiet.
        if pending and out.rstrip(b" ").endswith((b")", b":", b"...")) and time.time() - last_typed > 1.0:
            os.write(master, pending.pop(0).encode() + b"\r")
            last_typed = time.time()
    if proc.poll() is None:
        proc.kill()
    rest, err = proc.communicate()
    os.close(master)
    return proc.returncode, out + rest, err


def windows_path(prefix, unix_path):
    """The C: name of a path inside the prefix's drive_c."""
    drive_c = os.path.join(prefix, "drive_c")
    relative = os.path.relpath(unix_path, drive_c)
    return "C:\\" + relative.replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-bin", required=True)
    parser.add_argument("--win-bin", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--prefix", required=True)
    a = parser.parse_args()
    host = os.path.abspath(a.host_bin)
    win = os.path.abspath(a.win_bin)
    wine = os.path.abspath(a.wine)
    work = tempfile.mkdtemp(prefix="vex-wine-")
    try:
        source = os.path.join(work, "sum.awk")
        with open(source, "w") as f:
            f.write('{ s += $2; n++ } END { printf "%d lines, sum %d\\n", n, s; print ARGV[1] }\n')
        data = b"a 1\nb 2\nc 39\n"
        open(os.path.join(work, "data.txt"), "wb").write(data)

        # An image compiled on Linux, bound on Linux to the Windows runtime.
        run([os.path.join(host, "vexc"), "-f", "sum.awk", "-o", "sum.ae"], work)
        status, out, err = run([os.path.join(host, "vexbind"), "sum.ae", "-o", "sum.exe", "--runtime",
                                os.path.join(win, "vexrun.exe")], work)
        check("vexbind on Linux makes a Windows program", (status, err), (0, b""))
        status, out, err = run([wine, "sum.exe", "data.txt"], work)
        check("the program bound on Linux runs under Wine", (status, out, err),
              (0, b"3 lines, sum 42\r\ndata.txt\r\n", b""))

        # An image compiled under Wine runs on Linux; vexbind.exe binds with
        # the vexrun.exe beside it, and binds for Linux with --runtime.
        status, out, err = run([wine, os.path.join(win, "vexc.exe"), "-f", "sum.awk", "-o", "wsum.ae"], work)
        check("vexc.exe compiles under Wine", (status, err), (0, b""))
        status, out, err = run([os.path.join(host, "vexrun"), "wsum.ae", "data.txt"], work)
        check("an image compiled on Windows runs on Linux", (status, out), (0, b"3 lines, sum 42\ndata.txt\n"))
        status, out, err = run([wine, os.path.join(win, "vexbind.exe"), "wsum.ae", "-o", "wsum.exe"], work)
        check("vexbind.exe binds with the vexrun.exe beside it", (status, err), (0, b""))
        status, out, err = run([wine, "wsum.exe", "data.txt"], work, stdin=b"")
        check("the program bound under Wine runs", (status, out), (0, b"3 lines, sum 42\r\ndata.txt\r\n"))
        status, out, err = run([wine, os.path.join(win, "vexbind.exe"), "wsum.ae", "-o", "lsum", "--runtime",
                                os.path.join(host, "vexrun")], work)
        os.chmod(os.path.join(work, "lsum"), 0o755)
        status, out, err = run([os.path.join(work, "lsum"), "data.txt"], work)
        check("a program bound under Wine for Linux runs on Linux", (status, out),
              (0, b"3 lines, sum 42\ndata.txt\n"))

        # The console: keys typed on the terminal arrive as console input
        # events, named and coded as the keyboard built-ins give them.
        with open(os.path.join(work, "keys.awk"), "w") as f:
            f.write('BEGIN { printf "keys:"; fflush()\n'
                    '  a = getkey(); b = getkey(1); c = getkey(); d = getkey()\n'
                    '  printf "[%s][%d][%s][%s]\\n", a, b, c, d }\n')
        run([os.path.join(host, "vexc"), "-f", "keys.awk", "-o", "keys.ae"], work)
        status, out, err = run_with_terminal([wine, os.path.join(win, "vexrun.exe"), "keys.ae"], work,
                                             ["xA\x1b[Az"])
        check("getkey reads console key events", (status, out), (0, b"keys:[x][16705][UP][z]\r\n"))

        # The screen buffer: cells written with scr_put, scr_putcells and
        # scr_frame read back with scr_get and scr_getcells, the cursor
        # moved and asked for.
        with open(os.path.join(work, "screen.awk"), "w") as f:
            f.write('BEGIN { scr_put("Hello", 3, 5, 30); s = scr_get(5, 3, 5); c = scr_getcells(2, 3, 5)\n'
                    '  scr_putcells("AoBp", 4, 1); t = scr_get(2, 4, 1); u = scr_getcells(2, 4, 1)\n'
                    '  scr_scp(10, 20); scr_gcp(r, col)\n'
                    '  scr_frame("Title", 1, 6, 12, 9); f = scr_get(12, 6, 1); g = scr_get(12, 7, 1)\n'
                    '  scr_refresh(); scr_end()\n'
                    '  printf "[%s][%d %d %d %d][%s][%s][%d,%d][%s][%s]\\n", s, ord(c, 1), ord(c, 2), ord(c, 3),'
                    ' ord(c, 4), t, u, r, col, f, g }\n')
        run([os.path.join(host, "vexc"), "-f", "screen.awk", "-o", "screen.ae"], work)
        status, out, err = run_with_terminal([wine, os.path.join(win, "vexrun.exe"), "screen.ae"], work, [])
        check("scr_ functions draw on the console screen buffer and read it back", (status, out, err),
              (0, b"[Hello][72 30 101 30][AB][AoBp][10,20][IMMTitleMMM6][5          5]\r\n", b""))

        # A console control event reaches the program's handler function.
        # (Wine delivers CTRL_C_EVENT from GenerateConsoleCtrlEvent; it
        # refuses CTRL_BREAK_EVENT and does not turn a typed Ctrl-C on a
        # pseudo-terminal into an event.)
        with open(os.path.join(work, "event.awk"), "w") as f:
            f.write('extern "kernel32" int GenerateConsoleCtrlEvent(int, int)\n'
                    'function onint() { print "caught"; n++ }\n'
                    'BEGIN { SIGNAL["SIGINT"] = "onint"; r = GenerateConsoleCtrlEvent(0, 0)\n'
                    '  for (i = 0; i < 50000000 && !n; i++) x++\n'
                    '  print "after", r, n }\n')
        run([os.path.join(host, "vexc"), "-f", "event.awk", "-o", "event.ae"], work)
        status, out, err = run_with_terminal([wine, os.path.join(win, "vexrun.exe"), "event.ae"], work, [])
        check("a console Ctrl-C event runs the SIGINT handler", (status, out), (0, b"caught\r\nafter 1 1\r\n"))

        # The uninstaller on a fake FrameMaker installation under C:.
        drive_c = os.path.join(os.path.abspath(a.prefix), "drive_c")
        frame = os.path.join(drive_c, "vex checks", "Frame Maker 7.0")
        shutil.rmtree(os.path.dirname(frame), ignore_errors=True)
        plugin = os.path.join(frame, "kadro")
        os.makedirs(os.path.join(plugin, "bin"))
        os.makedirs(os.path.join(plugin, "templates"))
        settings = b"[Frame]\r\nAPI=Kadro, kadro.dll\r\nFonts=on\r\nClient2=Kadro kadro_dll\r\nLast=1\r\n"
        open(os.path.join(frame, "maker.ini"), "wb").write(settings)
        for name, text in (("bin/kadrolist.exe", b"program"), ("bin/kadro.dll", b"library"),
                           ("templates/report.fm", b"document"), ("templates/a b.fm", b"document")):
            open(os.path.join(plugin, name), "wb").write(text)
        shutil.copy(os.path.join(win, "dropkiln.exe"), os.path.join(plugin, "dropkiln.exe"))
        status, out, err = run_with_terminal([wine, "dropkiln.exe"], plugin, ["y", "y", ""])
        p = windows_path(a.prefix, plugin)
        ini = windows_path(a.prefix, os.path.join(frame, "maker.ini"))
        expected = ("=======================================================\n"
                    "\n"
                    "       Kadro 7.0 Uninstaller Version 1.3  9/11\n"
                    "\n"
                    "-------------------------------------------------------\n"
                    "\n"
                    "\n"
                    " -- Be SURE to QUIT FrameMaker --\n"
                    "\n"
                    "This uninstaller will remove your Kadro installation\n"
                    "located in: \n"
                    "\n"
                    "     " + p + "\\\n"
                    "\n"
                    "(If this is incorrect, relocate dropkiln.exe to the kadro\n"
                    "folder of the FrameMaker installation where Kadro is located.)\n"
                    "\n"
                    "Do you wish to continue? (yN) "
                    "\n"
                    "Validating removal location...okay.\n"
                    "\n"
                    "----------------------------------------------------------\n"
                    "\n"
                    "Ready to remove " + p + "\n"
                    "or press Enter to exit the uninstaller.\n"
                    "\n"
                    "IMPORTANT NOTE: ALL files and folders in the kadro folder will be \n"
                    "removed, including files not part of the Kadro distribution that\n"
                    "you may have stored there...\n"
                    "\n"
                    "   Press Y to remove, Enter or N to exit: "
                    "\n"
                    "Removing Kadro API registration from " + ini + "...\n"
                    "\n"
                    "Reading " + ini + "\n"
                    "\n"
                    "\n"
                    "   \n"
                    "Deleting all in " + p + "\\bin\n"
                    "Deleting all in " + p + "\\templates\n"
                    "\n"
                    "Kadro removed, doing file clean up then exiting...\n"
                    "\n"
                    # The command interpreter shows the clean-up script's
                    # commands as it runs them.
                    "c:\\windows\\temp>del \"" + p + "\\dropkiln.exe\" \n"
                    "\n"
                    "c:\\windows\\temp>rmdir \"" + p + "\" \n"
                    "\n"
                    "(If any files or folders remain in 'kadro' remove them by hand.)\n"
                    "\n"
                    "\n"
                    "Press ENTER to exit...").replace("\n", "\r\n").encode()
        check("dropkiln.exe: the dialogue", out, expected)
        check("dropkiln.exe: exit status", status, 1)
        check("dropkiln.exe: maker.ini without the registration",
              open(os.path.join(frame, "maker.ini"), "rb").read(), b"[Frame]\r\nFonts=on\r\nLast=1\r\n")
        # The clean-up script runs while the program still runs: Windows
        # keeps a running program's file, and so the plug-in folder with it.
        left = sorted(os.listdir(plugin)) if os.path.exists(plugin) else []
        check("dropkiln.exe: nothing but the running program is left", left in ([], ["dropkiln.exe"]), True)
        check("dropkiln.exe: the clean-up script is in the Windows temp folder",
              os.path.exists(os.path.join(drive_c, "windows", "temp", "rmkadro.bat")), True)
        shutil.rmtree(os.path.dirname(frame), ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
