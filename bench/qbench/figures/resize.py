"""3. Resize: a `size` line written into <id>_ctl, to the application's
SIGWINCH handler, for a new size and for the same size again."""

import os

from ..checks import failures
from ..config import WINCH_APP
from ..frontend import run_frontend
from ..procfs import load_average
from ..sessions import end_sessions, start_sessions

NAME = "resize"
KINDS = (("changed", "new size"), ("unchanged", "same size again"))


def run(cfg, work, results):
    where = os.path.join(work, "resize")
    os.mkdir(where)
    stamps = os.path.join(where, "stamps")
    os.mkfifo(stamps, 0o600)
    load = load_average()
    sessions = start_sessions(where, "resize", 1, [WINCH_APP, stamps])
    try:
        r = run_frontend(
            [
                "resize",
                "--dir",
                where,
                "--prefix",
                "resize",
                "--samples",
                cfg["resize_samples"],
                "--expect",
                stamps,
            ],
            limit_s=120,
        )
    finally:
        end_sessions(sessions)
    half = cfg["resize_samples"] // 2
    failures.check(
        r["status"] == 0
        and r.get("changed_samples") == half
        and r.get("unchanged_samples") == half,
        f"resize: status {r['status']}, {r.get('changed_samples')} + "
        f"{r.get('unchanged_samples')} samples {r['errors_text'][:3]}",
    )
    results[NAME] = {
        "load": load,
        **{
            f"{kind}_{key}": r.get(f"{kind}_{key}")
            for kind, _ in KINDS
            for key in ("samples", "p50_ms", "p95_ms", "max_ms")
        },
    }


def rows(results, table):
    r = results.get(NAME)
    if not r:
        return
    for kind, label in KINDS:
        table.add(
            "3 resize",
            f"`size` line to SIGWINCH handler, {label}: median / p95, ms "
            f"({r[kind + '_samples']:.0f} samples)",
            f"{r[kind + '_p50_ms']:.3f} / {r[kind + '_p95_ms']:.3f}",
        )
