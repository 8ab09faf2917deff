#!/usr/bin/env python3
"""The program's idle and start-up figures against a bare web-engine window.

    bench/shell/idle_start_bench.py [--build build/release] [--runs 5] [--settle 20] [--idle 60] [--x11]
                                    [--starts 1] [--breakdown] [--threads 12] [--json FILE]

Both run offscreen (QT_QPA_PLATFORM=offscreen) with a private home, runtime folder and session
bus, so that nothing of the user's own session is touched and the detection loop's bus queries
have a bus to ask.

- cold start: from just before exec to the program's "setup-done" line (tovik_start_probe: setup
  has built the main window and the tray) against the bare window's "first-load" line; one
  uncounted start first (it creates the profiles), then the median of --runs starts.
- idle: the program started with "--hidden", the bare window hidden and the bare window shown,
  all three at the same time (PSS divides a shared page among every process of the machine that
  maps it, so figures taken at different moments of a shared machine do not compare); after
  --settle seconds (the web engine does some work of its own about ten seconds after a start)
  the CPU time of each process tree over the same --idle seconds, and the sums over each tree of
  PSS, of anonymous PSS and of USS (private pages: Private_Clean + Private_Dirty of
  /proc/PID/smaps_rollup). USS does not depend on what other programs map; summed over a tree
  it leaves out the pages that the tree's own processes share (the web engine's zygote and its
  renderers), which anonymous PSS counts once.

CPU time is read in nanoseconds: per process, its CPU-time clock (clock_getcpuclockid, which
Linux lets any process read), the run time of all of its threads, those that ended during the
measure included; per thread, the first field of /proc/PID/task/TID/schedstat, for the run
time per thread name (what the process's clock holds beyond its living threads is printed as
its threads that ended). A process that starts during the measure counts with all of its run
time. Summing the per-thread files alone would lose the threads that end during the measure
(the web engine ends idle pool threads now and then), and /proc/PID/stat counts in clock ticks
(10 ms, 0.033 % of a core over 30 s), too coarse for a goal of 0.1 %; it serves only for
children that ended and were waited for during the measure (cutime and cstime, all of their
run time: an upper bound), which the idle programs do not have.

--starts repeats the idle measure with new starts of all three; --json writes every figure to a
file (bench/run_all.py reads it).

With --x11 the three run instead on one Xvfb display with jwm and a system tray (trayer), as on
a desktop: without a tray, a hidden start shows itself minimised after a while, so offscreen the
program would be measured with its window shown.

Without a way to the service's site the program sits on its offline page, which retries every
20 seconds. Run under `unshare -n` (as root, or `unshare -rn`) to measure it with no network at
all: the page then knows it is offline and waits without retrying.
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def read_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name is in parentheses and may hold blanks; the fields after it are plain.
    fields = text[text.rindex(")") + 2:].split()
    ppid = int(fields[1])
    # utime, stime, cutime, cstime: fields 14 to 17 of the line, 12 to 15 after the name.
    ticks = sum(int(v) for v in fields[11:15])
    return ppid, ticks


def process_tree(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = read_stat(int(entry))[0]
            except (OSError, ValueError):
                pass
    tree, frontier = {root}, [root]
    while frontier:
        pid = frontier.pop()
        for child, parent in parents.items():
            if parent == pid and child not in tree:
                tree.add(child)
                frontier.append(child)
    return sorted(tree)


TICK_NS = 1_000_000_000 // CLOCK_TICKS


def read_text(path):
    with open(path) as f:
        return f.read()


def children_ticks(pid):
    """The ticks of the children that a process has waited for (cutime, cstime)."""
    text = read_text(f"/proc/{pid}/stat")
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[13]) + int(fields[14])


LIBC = ctypes.CDLL(None, use_errno=True)


def process_cpu_ns(pid):
    """The run time of every thread that the process has had, in ns."""
    clock = ctypes.c_int()
    error = LIBC.clock_getcpuclockid(pid, ctypes.byref(clock))
    if error:
        raise OSError(error, os.strerror(error))
    return time.clock_gettime_ns(clock.value)


def cpu_snapshot(pids):
    """Per process: its run time, its waited children's ticks and per thread (name, run time)."""
    snapshot = {}
    for pid in pids:
        try:
            threads = {}
            for tid in os.listdir(f"/proc/{pid}/task"):
                try:
                    ns = int(read_text(f"/proc/{pid}/task/{tid}/schedstat").split()[0])
                    threads[int(tid)] = (read_text(f"/proc/{pid}/task/{tid}/comm").strip(), ns)
                except (OSError, ValueError, IndexError):
                    pass
            snapshot[pid] = (process_cpu_ns(pid), children_ticks(pid), threads)
        except OSError:
            pass
    return snapshot


def cpu_between(before, after):
    """The run time of a tree between two snapshots: total ns, ns per (process role, thread
    name), and how many threads and processes ended in between."""
    total, per_thread, ended_threads = 0, {}, 0

    def add(key, ns):
        if ns > 0:
            per_thread[key] = per_thread.get(key, 0) + ns

    for pid, (ns, children, threads) in after.items():
        role = process_role(pid)
        old_ns, old_children, old_threads = before.get(pid, (0, children, {}))
        ran = ns - old_ns
        living = 0
        for tid, (name, thread_ns) in threads.items():
            thread_ran = thread_ns - old_threads.get(tid, (name, 0))[1]
            living += thread_ran
            # The process's own threads that have no name of their own go by its name.
            add((role, name + " (main thread)" if tid == pid else name), thread_ran)
        ended_threads += len([tid for tid in old_threads if tid not in threads])
        # The files are read a moment apart from the clock: only what is left beyond that.
        add((role, "(threads that ended)"), ran - living)
        waited = (children - old_children) * TICK_NS
        add((role, "(children that ended, from ticks)"), waited)
        total += ran + waited
    ended_processes = len([pid for pid in before if pid not in after])
    return total, per_thread, ended_threads, ended_processes


MEMORY_FIELDS = {"Pss:": "pss", "Pss_Anon:": "pss_anon", "Private_Clean:": "uss", "Private_Dirty:": "uss"}


def tree_memory_kib(pids):
    """PSS, anonymous PSS and USS in KiB, summed over the processes."""
    total = {"pss": 0, "pss_anon": 0, "uss": 0}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key = MEMORY_FIELDS.get(line.split(" ", 1)[0])
                    if key:
                        total[key] += int(line.split()[1])
        except OSError:
            pass
    return total


def process_role(pid):
    """The web engine's name for a process of a tree ("renderer", "zygote", ...), or "main"."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            # The engine rewrites the command lines of its helpers into one text.
            args = f.read().replace(b"\0", b" ").split()
    except OSError:
        return "gone"
    for arg in args:
        if arg.startswith(b"--type="):
            return arg[len(b"--type="):].decode()
    return "main"


def mapping_name(header):
    """The file of an smaps header line, or the kind of an anonymous mapping."""
    parts = header.split(None, 5)
    if len(parts) < 6:
        return "[anonymous]"
    name = parts[5].strip()
    if name.startswith("/"):
        return os.path.basename(name)
    return name


def private_by_mapping(pid):
    """KiB of private pages (Private_Clean + Private_Dirty) per mapped file or kind of mapping,
    and the largest single anonymous mappings."""
    totals, anonymous = {}, []
    name, size = None, 0
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(" ", 1)[0]
                if "-" in first and not first.endswith(":"):
                    name = mapping_name(line)
                    size = 0
                elif first in ("Private_Clean:", "Private_Dirty:"):
                    kib = int(line.split()[1])
                    totals[name] = totals.get(name, 0) + kib
                    if name == "[anonymous]" and first == "Private_Dirty:":
                        anonymous.append(kib)
    except OSError:
        pass
    return totals, sorted(anonymous, reverse=True)


def breakdown(label, pids):
    """Prints where the USS of a tree lies: per process, then per mapping of its main process."""
    print(f"USS of {label}, per process (MiB):")
    for pid in pids:
        totals, _ = private_by_mapping(pid)
        anon = sum(v for k, v in totals.items() if not k.startswith("/") and "." not in k and k.startswith("["))
        print("  %-10s %6.1f  (anonymous and heap %.1f, files %.1f)"
              % (process_role(pid), sum(totals.values()) / 1024, anon / 1024, (sum(totals.values()) - anon) / 1024))
    for pid in pids:
        role = process_role(pid)
        if role not in ("main", "renderer"):
            continue
        totals, anonymous = private_by_mapping(pid)
        print(f"  {role} process, private pages per mapping (MiB, the largest):")
        for name, kib in sorted(totals.items(), key=lambda item: -item[1])[:12]:
            print("    %-40s %6.2f" % (name, kib / 1024))
        print("    largest anonymous mappings (MiB): " + ", ".join("%.2f" % (kib / 1024) for kib in anonymous[:6]))


def private_by_role(pids):
    """KiB of private pages per (process role, mapping), summed over a tree."""
    totals = {}
    for pid in pids:
        role = process_role(pid)
        for name, kib in private_by_mapping(pid)[0].items():
            totals[(role, name)] = totals.get((role, name), 0) + kib
    return totals


def is_anonymous(name):
    return name.startswith("[")  # [anonymous], [heap], [stack] and the like


def breakdown_difference(program_pids, bare_pids):
    """Prints the private pages that the program holds above the bare window, by kind and
    by mapping: what each MiB of the difference in USS is."""
    program, bare = private_by_role(program_pids), private_by_role(bare_pids)
    keys = set(program) | set(bare)
    diff = {key: program.get(key, 0) - bare.get(key, 0) for key in keys}
    anon = sum(v for (role, name), v in diff.items() if is_anonymous(name))
    files = sum(v for (role, name), v in diff.items() if not is_anonymous(name))
    print("USS of the program above the hidden bare window: %.1f MiB, of it anonymous %.1f MiB and pages of "
          "files %.1f MiB; the largest differences (MiB, process: mapping):" % ((anon + files) / 1024, anon / 1024,
                                                                                files / 1024))
    for (role, name), kib in sorted(diff.items(), key=lambda item: -abs(item[1]))[:16]:
        if abs(kib) >= 50:
            print("    %+6.2f  %s: %s" % (kib / 1024, role, name))


class Display:
    """An Xvfb display with a window manager and a system tray host."""

    def __init__(self):
        for tool in ("Xvfb", "jwm", "trayer"):
            if not shutil.which(tool):
                sys.exit(f"--x11 needs {tool}")
        self.folder = tempfile.mkdtemp(prefix="tovik-bench-x-")
        read, write = os.pipe()
        self.processes = [subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                            "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)]
        os.close(write)
        with os.fdopen(read) as f:
            self.name = ":" + f.readline().strip()
        env = dict(os.environ, DISPLAY=self.name)
        rc = os.path.join(self.folder, "jwmrc")
        with open(rc, "w") as f:
            f.write('<?xml version="1.0"?><JWM></JWM>')
        for command in (["jwm", "-f", rc], ["trayer", "--edge", "bottom", "--widthtype", "request"]):
            self.processes.append(subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
        time.sleep(2)  # the tray host owns its selection before any program asks for it

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class Session:
    """A private home, runtime folder and session bus for the programs under measure."""

    display = None  # a Display for every session, or offscreen

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tovik-bench-")
        runtime = os.path.join(self.home, "run")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ)
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        if Session.display:
            self.env.update(DISPLAY=Session.display.name, QT_QPA_PLATFORM="xcb")
        if os.getuid() == 0:
            self.env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.bus = None
        if shutil.which("dbus-daemon"):
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        env=self.env)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()

    def close(self):
        if self.bus:
            self.bus.terminate()
            self.bus.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def stop(process):
    pids = process_tree(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for pid in pids[1:]:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    # The next start must find no instance left behind.
    time.sleep(0.5)


def start_time_ms(command, marker, env, limit_s=60):
    start = time.monotonic_ns()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    deadline = time.monotonic() + limit_s
    try:
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                raise RuntimeError(f"{command[0]} ended before writing {marker!r}")
            if line.startswith(marker + " "):
                return (int(line.split()[1]) - start) / 1e6
        raise RuntimeError(f"{command[0]} wrote no {marker!r} within {limit_s} s")
    finally:
        stop(process)


def cold_start(command, marker, runs):
    session = Session()
    try:
        start_time_ms(command, marker, session.env)  # creates the profile; not counted
        return [start_time_ms(command, marker, session.env) for _ in range(runs)]
    finally:
        session.close()


def idle(commands, settle_s, idle_s, show_breakdown=()):
    """Runs every command at once, each in a session of its own, and measures them together;
    prints where the memory lies for the commands whose index is in `show_breakdown`."""
    sessions = [Session() for _ in commands]
    processes = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=s.env)
                 for c, s in zip(commands, sessions)]
    try:
        time.sleep(settle_s)
        for command, process in zip(commands, processes):
            if process.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with {process.returncode}")
        trees = [process_tree(p.pid) for p in processes]
        memory = [tree_memory_kib(pids) for pids in trees]
        for index in show_breakdown:
            breakdown(commands[index][0] + " " + " ".join(commands[index][1:]), trees[index])
        if len(show_breakdown) == 2:
            breakdown_difference(trees[show_breakdown[0]], trees[show_breakdown[1]])
        before = [cpu_snapshot(pids) for pids in trees]
        time.sleep(idle_s)
        rows = []
        for process, pids, mem, snapshot in zip(processes, trees, memory, before):
            now = sorted(set(pids) | set(process_tree(process.pid)))
            after = cpu_snapshot(now)
            ns, per_thread, ended_threads, ended_processes = cpu_between(snapshot, after)
            rows.append({"processes": len(pids), "cpu_percent": ns / 1e9 / idle_s * 100,
                         "threads_ended": ended_threads, "processes_ended": ended_processes,
                         "cpu_ms_per_thread": {f"{role}: {name}": v / 1e6 for (role, name), v in per_thread.items()},
                         **{key + "_mib": value / 1024 for key, value in mem.items()}})
        return rows
    finally:
        for process in processes:
            stop(process)
        for session in sessions:
            session.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=20)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--skip-start", action="store_true")
    parser.add_argument("--skip-idle", action="store_true")
    parser.add_argument("--x11", action="store_true", help="run on Xvfb with a system tray instead of offscreen")
    parser.add_argument("--starts", type=int, default=1, help="idle measures, each with new starts")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--threads", type=int, default=12, help="threads of each tree to print, the busiest first")
    parser.add_argument("--breakdown", action="store_true",
                        help="print where the private memory of the program and of the hidden bare window lies")
    args = parser.parse_args()
    program = os.path.join(args.build, "src/shell/tovik")
    probe = os.path.join(args.build, "bench/tovik_start_probe")
    bare = os.path.join(args.build, "bench/bare_web_window")
    for path in (program, probe, bare):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build the release preset with the shell first")

    if args.x11:
        Session.display = Display()
    try:
        measure(args, program, probe, bare)
    finally:
        if Session.display:
            Session.display.close()


def measure(args, program, probe, bare):
    figures = {"display": "x11" if args.x11 else "offscreen", "cold_start": None, "idle": []}
    if not args.skip_start:
        app_ms = cold_start([probe], "setup-done", args.runs)
        bare_ms = cold_start([bare], "first-load", args.runs)
        app_median, bare_median = statistics.median(app_ms), statistics.median(bare_ms)
        figures["cold_start"] = {"program_ms": app_ms, "bare_ms": bare_ms}
        print("cold start, median of %d (ms): program to the end of setup %.0f %s; bare window to its "
              "first load %.0f %s; ratio %.2f" % (args.runs, app_median, [round(v) for v in app_ms],
                                                   bare_median, [round(v) for v in bare_ms],
                                                   app_median / bare_median))
        sys.stdout.flush()

    if not args.skip_idle:
        names = ["program --hidden", "bare window hidden", "bare window shown"]
        for start in range(args.starts):
            measured = idle([[program, "--hidden"], [bare, "--hidden"], [bare]], args.settle, args.idle,
                            (0, 1) if args.breakdown and start == 0 else ())
            figures["idle"].append(dict(zip(["program", "bare_hidden", "bare_shown"], measured)))
            if args.starts > 1:
                print(f"start {start + 1} of {args.starts}:")
            for name, row in zip(names, measured):
                print("idle %-20s processes %d, PSS %.1f MiB, anonymous PSS %.1f MiB, USS %.1f MiB, "
                      "CPU %.4f %% of one core over %g s (threads ended %d, processes ended %d)"
                      % (name, row["processes"], row["pss_mib"], row["pss_anon_mib"], row["uss_mib"],
                         row["cpu_percent"], args.idle, row["threads_ended"],
                         row["processes_ended"]))
            for name, row in zip(names[:2], measured[:2]):
                print(f"  run time per thread of the {name} (ms over {args.idle:g} s, the largest):")
                busiest = sorted(row["cpu_ms_per_thread"].items(), key=lambda item: -item[1])
                for thread, ms in busiest[:args.threads]:
                    if ms > 0:
                        print("    %9.3f  %s" % (ms, thread))
            app = measured[0]
            for name, row in zip(names[1:], measured[1:]):
                print("memory ratios against the %s: PSS %.3f, anonymous PSS %.3f, USS %.3f"
                      % (name, app["pss_mib"] / row["pss_mib"], app["pss_anon_mib"] / row["pss_anon_mib"],
                         app["uss_mib"] / row["uss_mib"]))
            sys.stdout.flush()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f)


if __name__ == "__main__":
    main()
