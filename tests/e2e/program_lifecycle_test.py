#!/usr/bin/env python3
"""The real program's ways out, many times over: quit from the tray, restart (what an installed
update does) and a failing setup, each with the main, settings, diagnostics and a pop-up window
open. Every run must end with its own exit code and no signal; a restart must bring the program
up again. Once, on a real X server, the windows' titles as the desktop shows them. Drives
tests/e2e/driven_program.cpp through its standard input.

usage: program_lifecycle_test.py PROGRAM [--quits N] [--restarts N] [--setup-failures N]
"""
import argparse
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Bounds that only a program that hangs reaches; a busy machine stays far below them.
START_LIMIT = 120.0
STEP_LIMIT = 60.0
EXIT_LIMIT = 60.0

ALL_WINDOWS = "windows diagnostics,main,popup-1,settings"
POPUP = "https://accounts.google.com/o/oauth2/auth"


class Failure(Exception):
    pass


class Program:
    def __init__(self, path, home, extra_args=(), display=None, bus=None):
        env = dict(os.environ)
        # Never the tester's own session bus: the program would switch its desktop's
        # accessibility on.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if display:
            env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"})
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        })
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:new_delete_type_mismatch=0")
        if os.getuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.log = open(os.path.join(home, "program.log"), "ab")
        self.process = subprocess.Popen([path, *extra_args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, env=env, start_new_session=True)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)
        self.buffer = b""

    def line(self, limit):
        """The next line of the program's output, or None when it ended or the limit passed."""
        end = time.monotonic() + limit
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                return None
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def expect(self, wanted, limit=STEP_LIMIT):
        seen = []
        while True:
            line = self.line(limit)
            if line is None:
                code = self.process.poll()
                state = "still running" if code is None else "ended with " + describe(code)
                raise Failure("waited for %r, got %r and then nothing (the program is %s)" % (wanted, seen, state))
            if line == wanted:
                return
            seen.append(line)

    def send(self, command):
        self.process.stdin.write((command + "\n").encode())
        self.process.stdin.flush()

    def wait_for_windows(self, wanted):
        end = time.monotonic() + STEP_LIMIT
        last = None
        while time.monotonic() < end:
            self.send("windows")
            line = self.line(STEP_LIMIT)
            if line == wanted:
                return
            last = line
            time.sleep(0.2)
        raise Failure("windows never became %r (last %r)" % (wanted, last))

    def open_every_window(self):
        self.send("menu settings")
        self.send("menu diagnostics")
        self.send("popup " + POPUP)
        self.wait_for_windows(ALL_WINDOWS)

    def exit_code(self):
        try:
            return self.process.wait(EXIT_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %d s" % EXIT_LIMIT)

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.log.close()


def describe(code):
    return "signal %s" % signal.Signals(-code).name if code < 0 else "exit code %d" % code


def fresh_home():
    home = tempfile.mkdtemp(prefix="tovik-lifecycle-")
    os.mkdir(os.path.join(home, "run"), 0o700)
    return home


def run_case(name, program, body, extra_args=(), display=None, bus=None):
    home = fresh_home()
    p = Program(program, home, extra_args, display, bus)
    try:
        body(p)
    except Failure as failure:
        with open(os.path.join(home, "program.log"), "rb") as log:
            tail = log.read()[-3000:].decode("utf-8", "replace")
        raise Failure("%s: %s\n--- the program's errors ---\n%s" % (name, failure, tail))
    finally:
        p.kill()
        shutil.rmtree(home, ignore_errors=True)


def quit_case(p):
    p.expect("ready", START_LIMIT)
    p.open_every_window()
    p.send("menu quit")
    code = p.exit_code()
    if code != 0:
        raise Failure("quit ended with %s" % describe(code))


def restart_case(p):
    p.expect("ready", START_LIMIT)
    pid = p.process.pid
    p.open_every_window()
    p.send("restart")
    # The same process runs the program file again: it comes up, with its main window only.
    p.expect("ready", START_LIMIT)
    if p.process.poll() is not None or p.process.pid != pid:
        raise Failure("the restart did not keep the process")
    p.wait_for_windows("windows main")
    p.send("menu quit")
    code = p.exit_code()
    if code != 0:
        raise Failure("quit after the restart ended with %s" % describe(code))


def setup_failure_case(p):
    p.expect(ALL_WINDOWS, START_LIMIT)
    code = p.exit_code()
    if code != 1:
        raise Failure("a failed setup ended with %s, not exit code 1" % describe(code))


def start_x_server():
    """A private X server (Xvfb) and its display name, or None when Xvfb is not installed."""
    if not shutil.which("Xvfb") or not shutil.which("xwininfo"):
        return None, None
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    selector = selectors.DefaultSelector()
    selector.register(read, selectors.EVENT_READ)
    while not number.endswith(b"\n") and selector.select(STEP_LIMIT):
        chunk = os.read(read, 64)
        if not chunk:
            break
        number += chunk
    os.close(read)
    if not number.strip():
        server.kill()
        return None, None
    return server, ":" + number.decode().strip()


def start_session_bus():
    """A private session bus and its address, or None when dbus-daemon is not installed. A
    desktop always has one; without it Qt's accessibility bridge on X11 would have libdbus start
    one through dbus-launch, which deadlocks in a fork of the sanitizer build."""
    if not shutil.which("dbus-daemon"):
        return None, None
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        daemon.kill()
        return None, None
    return daemon, address


def titles_case(display):
    def body(p):
        p.expect("ready", START_LIMIT)
        p.send("menu settings")
        p.send("menu diagnostics")
        p.wait_for_windows("windows diagnostics,main,settings")
        wanted = {'"Tovik Settings"', '"Tovik Detection status"'}
        end = time.monotonic() + STEP_LIMIT
        names = set()
        while time.monotonic() < end:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display),
                                  capture_output=True, text=True, errors="replace").stdout
            names = {m.group(1) for m in re.finditer(r'^\s*0x[0-9a-f]+ (".*?"): \(', tree, re.M)}
            if wanted <= names:
                break
            time.sleep(0.2)
        titled = sorted(n for n in names if "Tovik" in n)
        if not wanted <= names:
            raise Failure("the X server shows the windows as %s" % titled)
        p.send("menu quit")
        code = p.exit_code()
        if code != 0:
            raise Failure("quit ended with %s" % describe(code))
    return body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--quits", type=int, default=20)
    parser.add_argument("--restarts", type=int, default=5)
    parser.add_argument("--setup-failures", type=int, default=5)
    args = parser.parse_args()
    cases = ([("quit %d" % (i + 1), quit_case, ()) for i in range(args.quits)] +
             [("restart %d" % (i + 1), restart_case, ()) for i in range(args.restarts)] +
             [("setup failure %d" % (i + 1), setup_failure_case, ("--fail-setup",))
              for i in range(args.setup_failures)])
    failures = []
    for name, body, extra in cases:
        try:
            run_case(name, args.program, body, extra)
            print("ok: " + name, flush=True)
        except Failure as failure:
            print("FAILED: %s" % failure, flush=True)
            failures.append(name)
    server, display = start_x_server()
    bus_daemon, bus = start_session_bus()
    if server is None or bus_daemon is None:
        for process in (server, bus_daemon):
            if process is not None:
                process.kill()
                process.wait()
        print("skipped: window titles on an X server (Xvfb, xwininfo or dbus-daemon is not installed)")
    else:
        try:
            run_case("window titles", args.program, titles_case(display), (), display, bus)
            print("ok: window titles", flush=True)
        except Failure as failure:
            print("FAILED: %s" % failure, flush=True)
            failures.append("window titles")
        finally:
            server.kill()
            server.wait()
            bus_daemon.kill()
            bus_daemon.wait()
        cases.append(("window titles", None, ()))
    if failures:
        print("%d of %d runs failed: %s" % (len(failures), len(cases), ", ".join(failures)))
        return 1
    print("all %d runs ended as they should" % len(cases))
    return 0


if __name__ == "__main__":
    sys.exit(main())
