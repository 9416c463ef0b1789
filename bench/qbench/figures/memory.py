"""6. Memory: PSS and anonymous memory of one session's processes after each
worker has done its work once, one session at a time."""

import os
import time

from ..checks import failures
from ..frontend import fetch_once
from ..measure import spread
from ..procfs import memory_kib
from ..sessions import end_sessions, start_sessions
from ..table import show
from . import idle

NAME = "memory"
SUMS = ("pss_kib", "anon_kib", "anon_counted_per_process_kib")


def measure_session_memory(where, rnd):
    sessions = start_sessions(where, f"mem{rnd}_", 1, ["cat"])
    s = sessions[0]
    try:
        # Take every worker through its work once, so its pages are in use.
        fd = os.open(s.path("in"), os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"hello\n")
        os.close(fd)
        seen, deadline = b"", time.monotonic() + 5
        while seen.count(b"hello\n") < 2 and time.monotonic() < deadline:
            seen += fetch_once(s, 11)
        failures.check(seen.count(b"hello\n") == 2, f"memory: echo not fetched ({seen!r})")
        per = {role: memory_kib(pid) for role, pid in s.processes().items()}
    finally:
        end_sessions(sessions)
    failures.check(all(per.values()), f"memory: a process of the session was gone: {per}")
    per = {role: v for role, v in per.items() if v}
    return {
        "per_process": per,
        "pss_kib": sum(v["Pss"] for v in per.values()),
        # The workers are forks of the main process: until one of them writes
        # to a page, it shares that anonymous page with the others. Anonymous
        # counts such a page in every process; Pss_Anon splits it between
        # them, so its sum is the session's own anonymous memory.
        "anon_kib": sum(v.get("Pss_Anon", v["Anonymous"]) for v in per.values()),
        "anon_counted_per_process_kib": sum(v["Anonymous"] for v in per.values()),
    }


def run(cfg, work, results):
    where = os.path.join(work, "memory")
    os.mkdir(where)
    # One session at a time, nothing else of ours running: PSS shares pages
    # out among every process that maps them.
    rounds = [measure_session_memory(where, rnd) for rnd in range(cfg["rounds"])]
    results[NAME] = {"rounds": rounds, **{key: spread([r[key] for r in rounds]) for key in SUMS}}


def rows(results, table):
    bench = "6 memory"
    m = results.get(NAME)
    if m:
        table.judge(
            bench,
            "PSS of main+capture+relay+feeder, KiB",
            show(m["pss_kib"], "{:.0f}"),
            "memory/pss_kib",
            m["pss_kib"][0],
        )
        table.judge(
            bench,
            "anonymous (Pss_Anon), KiB",
            show(m["anon_kib"], "{:.0f}"),
            "memory/anon_kib",
            m["anon_kib"][0],
        )
        table.add(
            bench,
            "anonymous, each process counted whole, KiB",
            show(m["anon_counted_per_process_kib"], "{:.0f}"),
        )
    i = results.get(idle.NAME)
    if i and "pending" in i:
        pending = i["pending"]
        table.add(
            bench,
            f"PSS / Pss_Anon per session, {i['sessions']} sessions running, KiB",
            f"{pending['pss_kib_per_session']:.0f} / {pending['anon_kib_per_session']:.0f}",
        )
