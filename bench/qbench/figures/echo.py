"""2. Echo round trip: a short line typed into <id>_in of a session of `cat`,
fetched until its echo is back."""

import os

from ..checks import failures
from ..frontend import run_frontend
from ..sessions import end_sessions, start_sessions

NAME = "echo"


def run(cfg, work, results):
    where = os.path.join(work, "echo")
    os.mkdir(where)
    sessions = start_sessions(where, "echo", 1, ["cat"])
    try:
        r = run_frontend(
            [
                "round-trip",
                "--dir",
                where,
                "--prefix",
                "echo",
                "--count",
                1,
                "--samples",
                cfg["echo_samples"],
            ],
            limit_s=150,
        )
    finally:
        end_sessions(sessions)
    failures.check(
        r["status"] == 0 and r.get("samples") == cfg["echo_samples"] and r.get("bytes_lost") == 0,
        f"echo: status {r['status']}, {r.get('samples')} samples, "
        f"{r.get('bytes_lost')} bytes lost {r['errors_text'][:3]}",
    )
    results[NAME] = {
        "samples": r.get("samples"),
        "median_ms": r.get("rtt_p50_ms"),
        "p95_ms": r.get("rtt_p95_ms"),
        "max_ms": r.get("rtt_max_ms"),
    }


def rows(results, table):
    e = results.get(NAME)
    if not e:
        return
    bench = "2 echo"
    table.judge(
        bench,
        f"round trip median, ms ({e['samples']:.0f} samples)",
        f"{e['median_ms']:.1f}",
        "echo/median_ms",
        e["median_ms"],
    )
    table.judge(bench, "round trip p95, ms", f"{e['p95_ms']:.1f}", "echo/p95_ms", e["p95_ms"])
