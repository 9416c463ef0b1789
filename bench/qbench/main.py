"""Benchmarks of qorvel: builds the project in Release (build/bench), runs
every benchmark and prints one table.

    bench/run                 full run (64 MiB capture, 9 rounds, 1000 sessions ...)
    bench/run --quick         small sizes, one round; checks what was moved
    bench/run --against REV   the paired capture: this build beside REV's (a git
                              revision, built apart, or a qorvel binary)
    bench/run --only transcript --against 88ebb4e
                              the transcript settings' costs, and the bell
                              beside the build with the shared page it replaced

The exit status is 1 when something was moved wrongly (a size, a lost or
changed byte, an error of the protocol, a session left behind) and never
because of speed. Every run is bounded in time and every process started is
ended; sessions run in a private temporary directory.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .build import binary_of, build_this_tree, other_binary
from . import targets
from .checks import failures, log
from .config import FULL, QUICK
from .figures import DEFAULT, FIGURES
from .limits import default_dispositions, raise_descriptor_limit
from .sessions import kill_all_started
from .table import Table


class Watchdog(Exception):
    pass


def on_watchdog(signum, frame):
    raise Watchdog()


def arguments():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help="small sizes, one round (CI)")
    parser.add_argument(
        "--only",
        help="comma-separated subset of " + ",".join(FIGURES) + f" (default {','.join(DEFAULT)}; "
        "with --against, paired)",
    )
    parser.add_argument(
        "--against",
        action="append",
        default=[],
        metavar="REV|BINARY",
        help="run the paired capture with this build and REV's qorvel (built in "
        "build/bench-rev), or with the qorvel binary named; may be given more than once",
    )
    parser.add_argument(
        "--rounds", type=int, help="rounds of the paired capture and of the transcript settings"
    )
    parser.add_argument("--json", help="also write the raw results to this file")
    parser.add_argument(
        "--targets", action="store_true", help="print the targets as a table and stop"
    )
    return parser.parse_args()


def chosen_figures(args):
    if args.only is None:
        return ["paired"] if args.against else list(DEFAULT)
    chosen = [name for name in args.only.split(",") if name]
    unknown = [name for name in chosen if name not in FIGURES]
    if unknown:
        sys.exit(f"bench: unknown benchmark {unknown}")
    return chosen


def settings(args):
    cfg = dict(QUICK if args.quick else FULL)
    if args.rounds is not None:
        if args.rounds < 1:
            sys.exit("bench: --rounds must be at least 1")
        cfg["paired_rounds"] = cfg["transcript_rounds"] = args.rounds
    return cfg


def build_everything(cfg, args):
    others = [other_binary(named) for named in args.against]
    try:
        build_this_tree()
        cfg["against"] = [(label, binary_of(named)) for label, named in others]
    except subprocess.CalledProcessError as problem:
        sys.exit(f"bench: the build failed: {' '.join(problem.cmd)}")


def run_figures(chosen, cfg, results):
    work = tempfile.mkdtemp(prefix="qorvel-bench-")
    signal.signal(signal.SIGALRM, on_watchdog)
    signal.signal(signal.SIGTERM, on_watchdog)
    signal.alarm(cfg["watchdog_s"])
    try:
        for name in chosen:
            log(f"{name} ...")
            try:
                FIGURES[name].run(cfg, work, results)
            except (RuntimeError, OSError, subprocess.TimeoutExpired, KeyError) as problem:
                failures.check(False, f"{name}: {problem!r}")
    except (Watchdog, KeyboardInterrupt):
        failures.check(False, "stopped by the watchdog or a signal")
    finally:
        signal.alarm(0)
        kill_all_started()
        shutil.rmtree(work, ignore_errors=True)


def report(results, args):
    print(
        f"qorvel benchmarks ({results['mode']}, {results['cores']} cores, "
        f"Linux {results['kernel']}, {results['seconds']} s)\n"
    )
    table = Table()
    for figure in FIGURES.values():
        figure.rows(results, table)
    print(table.markdown())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    if failures.items:
        print("\nCorrectness failures:")
        for what in failures.items:
            print(f"- {what}")
        return 1
    return 0


def main():
    args = arguments()
    if args.targets:
        print(targets.markdown())
        return 0
    chosen = chosen_figures(args)
    cfg = settings(args)
    default_dispositions()
    raise_descriptor_limit()
    build_everything(cfg, args)
    if shutil.which("script") is None:
        sys.exit("bench: script is missing (util-linux)")
    results = {
        "mode": "quick" if args.quick else "full",
        "cores": len(os.sched_getaffinity(0)),
        "kernel": os.uname().release,
    }
    started = time.monotonic()
    run_figures(chosen, cfg, results)
    results["seconds"] = round(time.monotonic() - started, 1)
    return report(results, args)
