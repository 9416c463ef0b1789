"""7. Scale: many sessions of `cat`, each with its own front-end doing
request and response, against the same load on one session."""

import os
import resource

from ..checks import failures, log
from ..config import GRACE_S
from ..frontend import run_frontend
from ..limits import raise_soft_limit
from ..measure import spread
from ..procfs import load_average, process_count, read_text
from ..sessions import end_sessions, start_sessions
from ..table import show

NAME = "scale"
# Processes of one session: main, capture, relay, feeder and the application.
PROCESSES_PER_SESSION = 5


def scale_round(work, label, count, seconds):
    where = os.path.join(work, label)
    os.mkdir(where)
    load = load_average()
    sessions = start_sessions(where, "sc", count, ["cat"], limit_s=90)
    try:
        r = run_frontend(
            [
                "round-trip",
                "--dir",
                where,
                "--prefix",
                "sc",
                "--count",
                count,
                "--seconds",
                seconds,
            ],
            limit_s=seconds + 60,
        )
    finally:
        end_sessions(sessions, limit_s=GRACE_S + 20)
    failures.check(
        r["status"] == 0 and r.get("bytes_lost") == 0 and r.get("errors") == 0,
        f"scale {label}: status {r['status']}, {r.get('errors')} errors, "
        f"{r.get('bytes_lost')} bytes lost {r['errors_text'][:3]}",
    )
    r["load"] = load
    return r


def scale_limits():
    """The machine's limits that bound how many sessions can run at once, and
    the soft limits raised to their hard ones for the run."""
    pty_max = int(read_text("/proc/sys/kernel/pty/max"))
    # Outside the initial devpts instance (a container's), the last `reserve`
    # terminals are kept for the initial one.
    pty_reserve = int(read_text("/proc/sys/kernel/pty/reserve") or 0)
    nofile = raise_soft_limit(resource.RLIMIT_NOFILE)
    nproc = raise_soft_limit(resource.RLIMIT_NPROC)
    return {
        "pty_max": pty_max,
        "pty_reserve": pty_reserve,
        "pty_in_use": int(read_text("/proc/sys/kernel/pty/nr")),
        "nofile_soft_before": nofile[0],
        "nofile": nofile[1],
        "nproc_soft_before": nproc[0],
        "nproc": nproc[1],
        "pid_max": int(read_text("/proc/sys/kernel/pid_max")),
        "threads_max": int(read_text("/proc/sys/kernel/threads-max")),
        "processes_running": process_count(),
    }


def sessions_that_fit(count, lim):
    unlimited = lambda v: v < 0 or v >= 2**62
    room = {
        # the free terminals, the descriptors of the front-end (two per session)
        "ptys": lim["pty_max"] - lim["pty_reserve"] - lim["pty_in_use"] - 16,
        "descriptors": (lim["nofile"] - 64) // 2,
        "pids": (min(lim["pid_max"], lim["threads_max"]) - lim["processes_running"] - 256)
        // PROCESSES_PER_SESSION,
    }
    if os.geteuid() != 0 and not unlimited(lim["nproc"]):
        room["processes"] = (lim["nproc"] - lim["processes_running"] - 256) // PROCESSES_PER_SESSION
    tight = min(room, key=room.get)
    return min(count, max(1, room[tight])), tight, room


def run(cfg, work, results):
    lim = scale_limits()
    wanted = cfg["scale_sessions"]
    count, tight, room = sessions_that_fit(wanted, lim)
    log(f"scale: limits {lim}; room for {room}")
    if count < wanted:
        log(f"scale: only {count} of {wanted} sessions fit ({tight})")
    single, many = [], []
    for rnd in range(cfg["rounds"]):
        single.append(scale_round(work, f"scale-1-{rnd}", 1, cfg["scale_single_s"]))
        many.append(scale_round(work, f"scale-n-{rnd}", count, cfg["scale_load_s"]))
        log(
            f"scale round {rnd + 1}: p95 1 session {single[-1].get('rtt_p95_ms')} ms, "
            f"{count} sessions {many[-1].get('rtt_p95_ms')} ms, "
            f"{many[-1].get('samples'):.0f} round trips"
        )
    results[NAME] = {
        "sessions": count,
        "wanted": wanted,
        "limits": lim,
        "room": room,
        "errors": sum(r.get("errors", 0) for r in many),
        "bytes_lost": sum(r.get("bytes_lost", 0) for r in many),
        "bytes_moved": sum(r.get("bytes_received", 0) for r in many),
        "round_trips": sum(r.get("samples", 0) for r in many),
        "p95_single_ms": spread([r["rtt_p95_ms"] for r in single]),
        "p95_many_ms": spread([r["rtt_p95_ms"] for r in many]),
        "median_single_ms": spread([r["rtt_p50_ms"] for r in single]),
        "median_many_ms": spread([r["rtt_p50_ms"] for r in many]),
        "load": spread([r["load"] for r in single + many]),
        "p95_ratio": spread(
            [m["rtt_p95_ms"] / s["rtt_p95_ms"] for m, s in zip(many, single) if s["rtt_p95_ms"] > 0]
            or [0]
        ),
    }


def rows(results, table):
    s = results.get(NAME)
    if not s:
        return
    bench = "7 scale"
    n = s["sessions"]
    lim = s["limits"]
    table.judge(
        bench,
        "limits: ptys max / reserve / in use, descriptors, pid max, processes",
        f"{lim['pty_max']} / {lim['pty_reserve']} / {lim['pty_in_use']}, "
        f"{lim['nofile']} (soft was {lim['nofile_soft_before']}), {lim['pid_max']}, "
        f"{lim['processes_running']}",
        "scale/sessions",
        n,
        bound=s["wanted"],
    )
    table.add(bench, "load average (1 min) at each round's start", show(s["load"]))
    table.judge(
        bench,
        f"{n} sessions: errors / bytes lost",
        f"{s['errors']:.0f} / {s['bytes_lost']:.0f} of {s['bytes_moved']:.0f}",
        "scale/errors_and_loss",
        s["errors"] + s["bytes_lost"],
    )
    table.add(
        bench,
        "round trip median, 1 session / all sessions, ms",
        f"{show(s['median_single_ms'], '{:.1f}')} / {show(s['median_many_ms'], '{:.1f}')}",
    )
    table.add(bench, "round trip p95, 1 session, ms", show(s["p95_single_ms"], "{:.1f}"))
    table.add(bench, f"round trip p95, {n} sessions, ms", show(s["p95_many_ms"], "{:.1f}"))
    table.judge(
        bench,
        f"p95 {n} sessions / 1 session",
        show(s["p95_ratio"]),
        "scale/p95_ratio",
        s["p95_ratio"][0],
    )
