"""bench_frontend, the front-end written for measuring: one run of it and
the report it prints, read into a dict."""

import os
import subprocess

from .config import FRONTEND


def fetch_once(session, limit_s):
    """One fetch with a deadline, by the client library (bench_frontend fetch)."""
    session_id = os.path.join(session.dir, session.id)
    done = subprocess.run(
        [FRONTEND, "fetch", session_id, str(limit_s)],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        timeout=limit_s + 5,
    )
    if done.returncode != 0:
        raise TimeoutError(f"fetch of {session_id}_out took more than {limit_s} s")
    return done.stdout


def run_frontend(args, limit_s):
    cmd = [FRONTEND, *map(str, args)]
    done = subprocess.run(
        cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=limit_s
    )
    result = {"status": done.returncode, "errors_text": []}
    for line in done.stdout.splitlines():
        key, _, value = line.partition(" ")
        if key == "error":
            result["errors_text"].append(value)
        elif key == "drain_bytes_per_s":
            rate, _, rest = value.partition(" intact ")
            result.setdefault("drains", []).append((float(rate), rest.strip() == "1"))
        else:
            try:
                result[key] = float(value)
            except ValueError:
                result[key] = value
    if done.stderr.strip():
        result["errors_text"].append(done.stderr.strip())
    return result


def report_fields(text):
    """The `key value` lines of a front-end's report."""
    return dict(line.split(" ", 1) for line in text.splitlines() if " " in line)
