"""5. Idle cost: sessions of `cat` that print nothing, fetched every 5 s or
with a fetch always pending; wake-ups and CPU of each process over a window."""

import os
import subprocess
import time

from ..checks import failures, log
from ..config import FRONTEND, WORKER_ROLES
from ..frontend import report_fields
from ..procfs import counters, memory_kib
from ..sessions import end_sessions, start_sessions

NAME = "idle"
# mode -> (gap between fetches in ms, the label of its rows)
MODES = {"every_5s": (5000, "fetched every 5 s"), "pending": (0, "fetch pending")}


def sum_counters(sessions):
    keys = ("cpu_ns", "ticks", "switches", "voluntary_switches")
    total = {role: dict.fromkeys(keys, 0) for role in WORKER_ROLES}
    for s in sessions:
        for role, pid in s.processes().items():
            c = counters(pid)
            if c is None:
                failures.check(False, f"idle: {role} of session {s.id} is gone")
                continue
            for key in c:
                total[role][key] += c[key]
    return total


def watch_window(cfg, where, sessions, gap_ms):
    """Counters before and after the window while bench_frontend fetches,
    the memory of every process at its end, and the front-end's report."""
    count, warm, window = cfg["idle_sessions"], cfg["idle_warmup_s"], cfg["idle_window_s"]
    driver = subprocess.Popen(
        [
            FRONTEND,
            "idle",
            "--dir",
            where,
            "--prefix",
            "idle",
            "--count",
            str(count),
            "--seconds",
            str(warm + window + 1),
            "--gap-ms",
            str(gap_ms),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        time.sleep(warm)
        before = sum_counters(sessions)
        t0 = time.monotonic()
        time.sleep(window)
        after = sum_counters(sessions)
        span = time.monotonic() - t0
        memory = [memory_kib(pid) for s in sessions for pid in s.processes().values()]
        out, err = driver.communicate(timeout=30)
    finally:
        if driver.poll() is None:
            driver.kill()
            driver.wait()
    return before, after, span, memory, driver.returncode, out, err


def run(cfg, work, results):
    count = cfg["idle_sessions"]
    results[NAME] = {"sessions": count, "window_s": cfg["idle_window_s"]}
    for mode, (gap_ms, _) in MODES.items():
        where = os.path.join(work, f"idle-{mode}")
        os.mkdir(where)
        sessions = start_sessions(where, "idle", count, ["cat"])
        try:
            before, after, span, memory, status, out, err = watch_window(
                cfg, where, sessions, gap_ms
            )
        finally:
            end_sessions(sessions)
        fields = report_fields(out)
        failures.check(
            status == 0 and fields.get("bytes_received") == "0",
            f"idle {mode}: status {status}, "
            f"{fields.get('bytes_received')} bytes from silent sessions {err.strip()}",
        )
        per = {}
        for role in WORKER_ROLES:
            d = {k: after[role][k] - before[role][k] for k in after[role]}
            per[role] = {
                "cpu_us_per_s": d["cpu_ns"] / 1000 / count / span,
                "wakeups_per_s": d["switches"] / count / span,
            }
        memory = [m for m in memory if m]
        results[NAME][mode] = {
            "per_session": per,
            "fetches": int(fields.get("fetches", 0)),
            # With many sessions the program's pages are shared out among them:
            # what one more session costs on a server.
            "pss_kib_per_session": sum(m["Pss"] for m in memory) / count,
            "anon_kib_per_session": sum(m.get("Pss_Anon", m["Anonymous"]) for m in memory) / count,
        }
        log(f"idle {mode}: " + ", ".join(f"{r} {v['wakeups_per_s']:.2f}/s" for r, v in per.items()))


def rows(results, table):
    i = results.get(NAME)
    if not i:
        return
    for mode, (_, label) in MODES.items():
        if mode not in i:
            continue
        for role in WORKER_ROLES:
            v = i[mode]["per_session"][role]
            args = (
                f"5 idle, {label}",
                f"{role}: wake-ups/s, CPU µs/s",
                f"{v['wakeups_per_s']:.2f}, {v['cpu_us_per_s']:.1f}",
            )
            if role == "qorvel-capture":
                table.judge(*args, "idle/capture_wakeups", v["wakeups_per_s"])
            elif role == "qorvel-relay" and mode == "pending":
                table.judge(*args, "idle/relay_pending", v["wakeups_per_s"])
            else:
                table.add(*args)
