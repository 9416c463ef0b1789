"""The means of measuring: a process timed to its end, statistics over
rounds, and the random data the captures copy."""

import os
import select
import statistics
import subprocess
import time

from .config import MIB


def run_timed(cmd, limit_s, **streams):
    """Runs cmd to its end; returns (status, seconds). Its end is awaited on a
    pidfd: subprocess's own wait with a time-out polls, at up to 50 ms, and
    would round every time up to its next look."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, **streams)
    try:
        pidfd = os.pidfd_open(proc.pid)
        try:
            select.select([pidfd], [], [], limit_s)
        finally:
            os.close(pidfd)
    except ProcessLookupError:
        pass  # already ended
    elapsed = time.perf_counter() - start
    try:
        status = proc.wait(timeout=1)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise
    return status, elapsed


def await_exit(pid, deadline):
    """Waits on a pidfd until the process has ended or the deadline (of
    time.monotonic()) has come."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return  # already gone and reaped
    try:
        select.select([pidfd], [], [], max(0, deadline - time.monotonic()))
    finally:
        os.close(pidfd)


def spread(values):
    """median (min–max) of a list of numbers."""
    return statistics.median(values), min(values), max(values)


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            piece = min(left, 4 * MIB)
            f.write(os.urandom(piece))
            left -= piece
