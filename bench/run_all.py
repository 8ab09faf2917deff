#!/usr/bin/env python3
"""Runs every benchmark of the project in one go and prints its figures and which goals were met.

    bench/run_all.py [--build build/release] [--no-build] [--jobs 4] [--runs 5] [--idle 30]
                     [--skip-idle] [--only WORD]

docs/performance.md keeps only figures that this script printed. In order:

1. the machine, the date and the load;
2. the release build of everything measured (unless --no-build);
3. every Google Benchmark program of bench/ (every `*_bench.cpp`, parser benchmarks included,
   so that a new one is run without being named here), --runs repetitions each, randomly
   interleaved within the program, then the median and the range (lowest to highest) of each
   benchmark's CPU time, wall time and counters; the loop under load runs once (it is one
   40-second iteration), and so does the parser's growth (what is judged of it is a count of
   work, the same in every run);
4. every comparison script `bench/*_vs_*.sh` (the parser against guessit), --runs times in a
   row, each run measuring both sides one after the other; medians and ranges of its figures;
5. the program against a bare web-engine window (bench/shell/idle_start_bench.py): the cold
   start, then --runs idle starts on an Xvfb display with a window manager and a tray and
   --runs offscreen, each start measuring the program and the bare window at the same moment,
   with no network (`unshare -n`) where this user may make a network namespace;
6. the goals, each with its figure and whether it was met.

With the defaults the whole run takes about 20 minutes on the 8-CPU machine of the figures
(most of it the idle starts: 10 × about 55 s). --only runs only the parts whose name holds WORD
(for example "parse" or "idle").
"""
import argparse
import glob
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LONG_SINGLE_RUNS = {"loop_under_load_bench", "parse_growth_bench"}  # one long iteration each, or counts of work: run once


def out(text=""):
    print(text, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) / 1024 / 1024
    debian = open("/etc/debian_version").read().strip() if os.path.exists("/etc/debian_version") else "?"
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()
    out("date: %s UTC" % time.strftime("%Y-%m-%d %H:%M", time.gmtime()))
    out("machine: %d CPUs, %s, %.0f GiB memory, Linux %s, Debian %s, %s"
        % (os.cpu_count(), cpu, memory, platform.release(), debian, compiler[0] if compiler else "no g++"))
    out("load average at the start: %s" % load())


def spread(values, digits=3):
    """"median (lowest to highest)" of a list of numbers."""
    if not values:
        return "none"
    fmt = "%%.%dg" % digits if max(abs(v) for v in values) < 10 ** digits else "%.0f"
    if len(values) == 1:
        return fmt % values[0]
    return (fmt + " (" + fmt + " to " + fmt + ")") % (statistics.median(values), min(values), max(values))


class Goals:
    """The goals of docs/performance.md, each judged on a figure of this run."""

    def __init__(self):
        self.rows = []

    def check(self, name, value, limit, higher_is_better=False, unit=""):
        if value is None:
            self.rows.append((name, "not measured", None))
            return
        met = value >= limit if higher_is_better else value <= limit
        sign = "≥" if higher_is_better else "≤"
        self.rows.append((name, "%s%s (goal %s %s%s)" % (fmt_number(value), unit, sign, fmt_number(limit), unit), met))

    def report(self):
        out("\n== goals")
        for name, text, met in self.rows:
            verdict = "not measured" if met is None else "met" if met else "MISSED"
            out("%-72s %-8s %s" % (name, verdict, text if met is not None else ""))


def fmt_number(v):
    if isinstance(v, str):
        return v
    if abs(v) >= 1000:
        return "{:,.0f}".format(v)
    return "%.3g" % v


def build(args, targets):
    out("\n== build (release preset)")
    if not os.path.exists(os.path.join(ROOT, args.build, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    command = ["cmake", "--build", args.build, "-j", str(args.jobs), "--target"] + targets
    result = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    if result.returncode != 0:
        out(result.stdout[-3000:] + result.stderr[-3000:])
        sys.exit("the build failed")
    out("built: " + " ".join(targets))


def benchmark_programs():
    return sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(ROOT, "bench", "*_bench.cpp")))


def run_google_benchmark(args, name, figures):
    binary = os.path.join(ROOT, args.build, "bench", name)
    out(f"\n== {name}")
    if not os.access(binary, os.X_OK):
        out("skipped: not built (it needs the tests or a Linux build)")
        return
    runs = 1 if name in LONG_SINGLE_RUNS else args.runs
    command = [binary, "--benchmark_format=json", f"--benchmark_repetitions={runs}"]
    if runs > 1:
        command.append("--benchmark_enable_random_interleaving=true")
    result = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    try:
        report = json.loads(result.stdout)
    except json.JSONDecodeError:
        out("failed (exit %d): %s" % (result.returncode, result.stderr.strip()[-800:]))
        return
    groups = {}
    for run in report.get("benchmarks", []):
        if run.get("run_type") != "iteration":
            continue
        if run.get("error_occurred"):
            out("%s: %s" % (run["run_name"], run.get("error_message")))
            continue
        groups.setdefault(run["run_name"], []).append(run)
    skip = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
            "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit"}
    for run_name, rows in groups.items():
        unit = rows[0]["time_unit"]
        line = "%s: CPU %s %s, wall %s %s" % (run_name, spread([r["cpu_time"] for r in rows]), unit,
                                              spread([r["real_time"] for r in rows]), unit)
        counters = sorted({k for r in rows for k in r if k not in skip and isinstance(r[k], (int, float))})
        for counter in counters:
            line += ", %s %s" % (counter, spread([r[counter] for r in rows if counter in r]))
        out(line + " [%d runs]" % len(rows))
        figures[(name, run_name)] = rows


def median_of(figures, program, run_name, key):
    """The median of a figure of one benchmark (its run name, or the first that begins so)."""
    rows = figures.get((program, run_name))
    if rows is None:
        rows = next((r for (p, n), r in figures.items() if p == program and n.startswith(run_name)), None)
    if not rows:
        return None
    values = [r[key] for r in rows if key in r]
    return statistics.median(values) if values else None


def run_comparisons(args, figures):
    corpus_runner = os.path.join(ROOT, args.build, "bench", "parse_corpus")
    corpus = os.path.join(ROOT, args.build, "bench", "parse_corpus.txt")
    for script in sorted(glob.glob(os.path.join(ROOT, "bench", "*_vs_*.sh"))):
        name = os.path.basename(script)
        out(f"\n== {name}, {args.runs} runs")
        numbers = {}
        last = ""
        for _ in range(args.runs):
            result = subprocess.run(["sh", script, corpus_runner, corpus], cwd=ROOT, capture_output=True, text=True)
            if result.returncode != 0:
                out("skipped: " + (result.stderr.strip() or "exit %d" % result.returncode))
                return
            last = result.stdout
            # Every "label: number ..." line; its first number is the figure.
            for line in result.stdout.splitlines():
                match = re.match(r"\s*([^:]+):\s*([0-9][0-9.,]*)", line)
                if match:
                    numbers.setdefault(match.group(1).strip(), []).append(float(match.group(2).replace(",", "")))
        out("last run:\n  " + "\n  ".join(last.strip().splitlines()))
        for label, values in numbers.items():
            out("%s: %s" % (label, spread(values, 4)))
        figures[("comparison", name)] = numbers


def network_free(command):
    """The command in a network namespace of its own when this user can make one."""
    if shutil.which("unshare"):
        for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
            if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
                return prefix + command, True
    return command, False


def run_idle(args, figures):
    bench = os.path.join(ROOT, "bench", "shell", "idle_start_bench.py")
    for display in ("x11", "offscreen"):
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
            result_file = f.name
        command = [sys.executable, bench, "--build", args.build, "--runs", str(args.runs),
                   "--starts", str(args.runs), "--idle", str(args.idle), "--threads", "8", "--json", result_file]
        if display == "x11":
            command += ["--x11", "--breakdown"]
        else:
            command += ["--skip-start"]
        command, isolated = network_free(command)
        out(f"\n== the program idle and at start, {display}, {'no network' if isolated else 'network as it is'}")
        result = subprocess.run(command, cwd=ROOT, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out(result.stdout.rstrip())
        if result.returncode != 0:
            out("failed (exit %d)" % result.returncode)
            continue
        with open(result_file) as f:
            data = json.load(f)
        os.unlink(result_file)
        starts = data["idle"]
        program_cpu = [s["program"]["cpu_percent"] for s in starts]
        out("summary over %d starts: program CPU %s %% of a core (worst %.3f), bare window hidden %s %%"
            % (len(starts), spread(program_cpu), max(program_cpu),
               spread([s["bare_hidden"]["cpu_percent"] for s in starts])))
        for measure, key in (("USS", "uss_mib"), ("anonymous PSS", "pss_anon_mib"), ("PSS", "pss_mib")):
            ratios = [s["program"][key] / s["bare_hidden"][key] for s in starts]
            out("  %s: program %s MiB, bare window hidden %s MiB, ratio %s"
                % (measure, spread([s["program"][key] for s in starts]),
                   spread([s["bare_hidden"][key] for s in starts]), spread(ratios)))
        figures[("idle", display)] = data


def judge(figures, goals):
    # The program idle and at start.
    for display in ("x11", "offscreen"):
        data = figures.get(("idle", display))
        starts = data["idle"] if data else []
        worst = max((s["program"]["cpu_percent"] for s in starts), default=None)
        goals.check(f"idle CPU hidden, {display}, worst of {len(starts)} starts", worst, 0.1, unit=" % of a core")
        for measure, key in (("USS", "uss_mib"), ("anonymous PSS", "pss_anon_mib")):
            ratios = [s["program"][key] / s["bare_hidden"][key] for s in starts]
            goals.check(f"memory against the hidden bare window, {display}, {measure} (median)",
                        statistics.median(ratios) if ratios else None, 1.15, unit=" ×")
        if data and data.get("cold_start"):
            cold = data["cold_start"]
            goals.check("cold start against the bare window's first load (medians)",
                        statistics.median(cold["program_ms"]) / statistics.median(cold["bare_ms"]), 1.2, unit=" ×")
    # The detection engine.
    cycle = median_of(figures, "detection_tick_bench", "BM_DetectionCycle", "cpu_time")
    goals.check("one detection cycle, CPU (median)", cycle / 1000 if cycle is not None else None, 1.0, unit=" ms")
    goals.check("diagnostics reply, p50 wall (median)",
                median_of(figures, "detection_tick_bench", "BM_DiagnosticsFullJson", "p50_ms"), 5.0, unit=" ms")
    x11_cpu = median_of(figures, "x11_scan_bench", "BM_X11Scan/process_time", "cpu_time")
    goals.check("X11 window scan, CPU (median)", x11_cpu / 1000 if x11_cpu is not None else None, 2.0, unit=" ms")
    x11_wall = median_of(figures, "x11_scan_bench", "BM_X11Scan/process_time/real_time", "real_time")
    goals.check("X11 window scan, wall (median)", x11_wall / 1000 if x11_wall is not None else None, 10.0, unit=" ms")
    goals.check("streaming reader cycle on Chromium, CPU (median)",
                median_of(figures, "atspi_reader_bench", "BM_NetflixReaderCycleOnChromium", "cpu_time"),
                10.0, unit=" ms")
    goals.check("streaming reader cycle on Chromium, wall (median)",
                median_of(figures, "atspi_reader_bench", "BM_NetflixReaderCycleOnChromium", "real_time"),
                60.0, unit=" ms")
    goals.check("loop under load, worst tick interval off 5 s",
                median_of(figures, "loop_under_load_bench", "BM_LoopUnderLoad", "worst_interval_error_ms"),
                100.0, unit=" ms")
    goals.check("loop under load, worst loop cycle (the scan is scripted)",
                median_of(figures, "loop_under_load_bench", "BM_LoopUnderLoad", "worst_cycle_ms"),
                10000.0, unit=" ms")
    # The title parser.
    path_rate = median_of(figures, "parse_bench", "BM_ParseMediaPath", "items_per_second")
    goals.check("parse_media_path, titles per second on one core (median)", path_rate, 200000, higher_is_better=True)
    for run_name in ("BM_ParseMediaPathOverFloor", "BM_ParseReleaseNameOverFloor", "BM_ParseMediaFieldsOverFloor"):
        goals.check(f"{run_name}: the parser against the floor of its own matches, CPU (median)",
                    median_of(figures, "parse_floor_bench", run_name, "ratio"), 1.3, unit=" ×")
    # Linear growth: ten times the length costs about ten times the work (quadratic: a hundred).
    growth = [(run_name, rows[0]["work_x10"]) for (program, run_name), rows in figures.items()
              if program == "parse_growth_bench" and rows and "work_x10" in rows[0]]
    worst = max(growth, key=lambda item: item[1], default=None)
    goals.check("parser growth from 1,000 to 10,000 bytes, worst shape's work" +
                (f" ({worst[0]})" if worst else ""), worst[1] if worst else None, 15, unit=" ×")
    comparison = figures.get(("comparison", "parser_vs_guessit.sh"), {})
    ratio = comparison.get("ratio")
    goals.check("parser against guessit, CPU (median of the runs)", statistics.median(ratio) if ratio else None,
                2000, higher_is_better=True, unit=" ×")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=30, help="seconds of each idle measure")
    parser.add_argument("--skip-idle", action="store_true")
    parser.add_argument("--only", help="run only the parts whose name holds this word")
    args = parser.parse_args()
    started = time.monotonic()

    def wanted(part):
        return not args.only or args.only in part

    out("== machine")
    machine()
    programs = [p for p in benchmark_programs() if wanted(p)]
    if not args.no_build:
        targets = list(programs) + ["parse_corpus", "parse_corpus_file"]
        if not args.skip_idle and wanted("idle"):
            targets += ["tovik", "tovik_start_probe", "bare_web_window"]
        build(args, targets)
    figures = {}
    for name in programs:
        run_google_benchmark(args, name, figures)
    if wanted("parse") or wanted("guessit") or wanted("_vs_"):
        run_comparisons(args, figures)
    if not args.skip_idle and wanted("idle"):
        run_idle(args, figures)
    goals = Goals()
    judge(figures, goals)
    goals.report()
    out("\nload average at the end: %s; the run took %.1f minutes" % (load(), (time.monotonic() - started) / 60))


if __name__ == "__main__":
    main()
