"""4. Fetch drain: output already in <id>_buf fetched back to back, against
the protocol's ceiling of one batch per relay step."""

import os
import time

from ..checks import failures
from ..config import MIB, PROTOCOL_CEILING
from ..frontend import run_frontend
from ..measure import random_file, spread
from ..sessions import end_sessions, start_sessions
from ..table import show
from . import capture

NAME = "drain"


def run(cfg, work, results):
    where = os.path.join(work, "drain")
    os.mkdir(where)
    data = os.path.join(where, "drain.data")
    random_file(data, cfg["drain_bytes"])
    count = cfg["drain_sessions"]
    # cat prints the file, then waits on its terminal: the session stays.
    sessions = start_sessions(where, "drain", count, ["cat", data, "-"])
    try:
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline and any(
            os.stat(s.path("buf")).st_size < cfg["drain_bytes"] for s in sessions
        ):
            time.sleep(0.01)
        r = run_frontend(
            ["drain", "--dir", where, "--prefix", "drain", "--count", count, "--expect", data],
            limit_s=cfg["drain_bytes"] / 16000 + 60,
        )
    finally:
        end_sessions(sessions)
    drains = r.get("drains", [])
    failures.check(
        r["status"] == 0 and len(drains) == count and all(ok for _, ok in drains),
        f"drain: status {r['status']}, intact {[ok for _, ok in drains]} "
        f"{r['errors_text'][:3]}",
    )
    rates = [rate for rate, _ in drains] or [0]
    results[NAME] = {
        "bytes": cfg["drain_bytes"],
        "sessions": count,
        "bytes_per_s": spread(rates),
        "vs_ceiling": spread([x / PROTOCOL_CEILING for x in rates]),
        "fetches": r.get("fetches"),
        "full_batches": r.get("full_batches"),
    }


def rows(results, table):
    d = results.get(NAME)
    if not d:
        return
    bench = "4 drain"
    table.add(
        bench,
        f"{d['bytes'] / 1e6:g} MB, bytes/s ({d['sessions']} sessions)",
        show(d["bytes_per_s"], "{:.0f}"),
        f"ceiling {PROTOCOL_CEILING:.0f}",
    )
    table.judge(
        bench,
        "share of the ceiling",
        show(d["vs_ceiling"], "{:.3f}"),
        "drain/vs_ceiling",
        d["vs_ceiling"][0],
    )
    c = results.get(capture.NAME)
    if c:
        follow_bytes_per_s = c["mib_per_s"]["follow"][0] * MIB
        table.add(
            bench,
            "following <id>_buf / fetching (medians)",
            f"{follow_bytes_per_s / d['bytes_per_s'][0]:.0f}×",
        )
