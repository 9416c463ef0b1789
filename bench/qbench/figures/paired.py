"""Paired capture: this build's session program beside other builds' (an
earlier revision, or a binary given) in the same rounds, each run paired
with the bare reader, so that a change in the capture's speed shows as the
difference of two ratios measured side by side.

In each round every binary in turn (the order alternating from round to
round) runs `paired_pairs` pairs: its session of `cat FILE` and
bench_pty_limit with the same application, which of the two goes first
alternating too. The application is `cat` under the stopwatch, which times
it from fork to exit: how long the reader of the terminal held it back. A
pair's ratio is the bare reader's time over the session's.
"""

import filecmp
import os
import select
import signal
import subprocess
import sys
import time

from ..checks import failures, log
from ..config import MIB, PTY_LIMIT, QORVEL, STOPWATCH
from ..measure import random_file, spread
from ..procfs import (
    children_of,
    counters,
    io_counts,
    host_cpu_ns,
    kernel_threads_cpu,
    kernel_threads_cpu_since,
    load_average,
)
from ..sessions import Session, end_sessions, free_buffer_now
from ..table import show

NAME = "paired"
LIMIT_S = 120


class Stopwatch:
    """The application under the stopwatch, and the FIFO it reports through.
    Opened without blocking, so that a session that never starts its
    application cannot hold the run."""

    def __init__(self, fifo, data):
        self.fifo = fifo
        os.mkfifo(fifo, 0o600)
        self.app = [sys.executable, STOPWATCH, fifo, "cat", data]
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.pending = b""
        self.pid = None

    def line(self, deadline):
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise RuntimeError(f"no report from the application through {self.fifo}")
            got = os.read(self.fd, 256)
            if not got:
                raise RuntimeError(f"the application's report through {self.fifo} broke off")
            self.pending += got
        text, _, self.pending = self.pending.partition(b"\n")
        return text.decode()

    def started(self, deadline):
        self.pid = int(self.line(deadline).split()[1])

    def release(self):
        """Ends the stopwatch, which holds the terminal open after `cat` so
        that the reader can be measured."""
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.pid = None

    def close(self):
        self.release()
        os.close(self.fd)
        os.unlink(self.fifo)


class Meter:
    """Host CPU over the application's run (every task of the host) and the
    kernel threads' CPU over the whole side (read before and after, outside
    the application's run: a scan of /proc takes some 10 ms)."""

    def __init__(self):
        self.kernel_threads = kernel_threads_cpu()

    def started(self):
        self.host = host_cpu_ns()

    def ran(self):
        self.host = host_cpu_ns() - self.host

    def done(self):
        self.kernel_threads = kernel_threads_cpu_since(self.kernel_threads)


def reader_counts(pid):
    """What the reader has done: its CPU time and sleeps, its reads."""
    counted, io = counters(pid), io_counts(pid)
    return counted and io and {**counted, **io}


def side_result(watch_line, reader, meter):
    """One side's figures; `reader` is reader_counts() of its reader, or None."""
    ran_ns, app_cpu_ns = map(int, watch_line.split())
    return {
        "reader_reads": reader["reads"] if reader else 0,
        "reader_writes": reader["writes"] if reader else 0,
        "seconds": ran_ns / 1e9,
        "reader_cpu_s": reader["cpu_ns"] / 1e9 if reader else 0,
        "reader_sleeps": reader["voluntary_switches"] if reader else 0,
        "app_cpu_s": app_cpu_ns / 1e9,
        "kernel_threads_cpu_s": meter.kernel_threads / 1e9,
        "host_cpu_s": meter.host / 1e9,
    }


def capture_pid(session):
    for pid, comm in children_of([session.pid])[session.pid]:
        if comm == "qorvel-capture":
            return pid
    return None


def await_size(path, size, deadline):
    while time.monotonic() < deadline:
        try:
            if os.stat(path).st_size >= size:
                return
        except FileNotFoundError:
            return
        time.sleep(0.0002)


def same_bytes(path, data, size):
    try:
        return os.stat(path).st_size == size and filecmp.cmp(path, data, shallow=False)
    except FileNotFoundError:
        return False


def time_session(binary, where, data, size, ending):
    """A session of `cat FILE` under the stopwatch, with `binary`; its
    buffer is then compared byte for byte with the file."""
    os.mkdir(where)
    deadline = time.monotonic() + LIMIT_S
    watch = Stopwatch(os.path.join(where, "stopwatch"), data)
    try:
        meter = Meter()
        s = Session(where, "cap", watch.app, binary=binary)
        ending.append(s)
        watch.started(deadline)
        meter.started()
        ran = watch.line(deadline)
        meter.ran()
        buf = s.path("buf")
        await_size(buf, size, deadline)
        capture = capture_pid(s)
        reader = reader_counts(capture) if capture else None
        meter.done()
    finally:
        watch.close()
    failures.check(
        same_bytes(buf, data, size), f"paired capture with {binary}: <id>_buf differs from the file"
    )
    failures.check(reader is not None, f"paired capture with {binary}: no capture process")
    free_buffer_now(buf)
    return side_result(ran, reader, meter)


def time_bare_reader(where, data, size):
    """bench_pty_limit with the same application; its copy compared too."""
    os.mkdir(where)
    deadline = time.monotonic() + LIMIT_S
    copy = os.path.join(where, "copy")
    watch = Stopwatch(os.path.join(where, "stopwatch"), data)
    meter = Meter()
    reader = subprocess.Popen(
        [PTY_LIMIT, copy, *watch.app], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL
    )
    try:
        watch.started(deadline)
        meter.started()
        ran = watch.line(deadline)
        meter.ran()
        await_size(copy, size, deadline)
        counted = reader_counts(reader.pid)
        meter.done()
        watch.release()
        reader.wait(timeout=10)
    finally:
        watch.close()
        if reader.poll() is None:
            reader.kill()
            reader.wait()
    failures.check(same_bytes(copy, data, size), "paired capture: the bare reader's copy differs")
    os.unlink(copy)
    return side_result(ran, counted, meter)


def run_pair(binary, where, data, size, bare_first, ending):
    session = lambda: time_session(binary, os.path.join(where, "session"), data, size, ending)
    bare = lambda: time_bare_reader(os.path.join(where, "bare"), data, size)
    if bare_first:
        b = bare()
        return session(), b
    q = session()
    return q, bare()


def binaries_of(cfg):
    return [("this build", QORVEL), *cfg.get("against", [])]


def run(cfg, work, results):
    size = cfg["capture_bytes"]
    data = os.path.join(work, "paired.data")
    random_file(data, size)
    binaries = binaries_of(cfg)
    pairs = {label: [] for label, _ in binaries}  # (session, bare reader, round)
    loads, ending, count = [], [], 0
    try:
        for rnd in range(cfg["paired_rounds"]):
            loads.append(load_average())
            order = binaries if rnd % 2 == 0 else binaries[::-1]
            for label, binary in order:
                for i in range(cfg["paired_pairs"]):
                    count += 1
                    where = os.path.join(work, f"paired{count}")
                    os.mkdir(where)
                    q, b = run_pair(binary, where, data, size, (rnd + i) % 2 == 0, ending)
                    pairs[label].append((q, b, rnd))
            log(
                f"paired capture round {rnd + 1} (load {loads[-1]:.2f}): "
                + ", ".join(f"{label} {round_ratio(pairs[label], rnd):.3f}" for label in pairs)
            )
            end_sessions([s for s in ending if s.proc.poll() is not None], signalled=False)
            ending = [s for s in ending if s.proc.returncode is None]
    finally:
        end_sessions(ending, signalled=False)
    os.unlink(data)
    results[NAME] = summary(pairs, size, loads, cfg)


def round_ratio(label_pairs, rnd):
    ratios = [b["seconds"] / q["seconds"] for q, b, r in label_pairs if r == rnd]
    return spread(ratios)[0]


def per_mib(sides, key, size):
    return spread([side[key] * 1000 / (size / MIB) for side in sides])


def cpu_summary(sides, size):
    summary = {
        key: per_mib(sides, key, size)
        for key in ("reader_cpu_s", "app_cpu_s", "kernel_threads_cpu_s", "host_cpu_s")
    }
    for key in ("reader_sleeps", "reader_reads", "reader_writes"):
        summary[key] = spread([side[key] / (size / MIB) for side in sides])
    return summary


def summary(pairs, size, loads, cfg):
    this = next(iter(pairs))
    per_binary = {}
    for label, got in pairs.items():
        sessions = [q for q, _, _ in got]
        per_binary[label] = {
            "vs_bare": spread([b["seconds"] / q["seconds"] for q, b, _ in got]),
            "mib_per_s": spread([size / MIB / q["seconds"] for q in sessions]),
            "cpu_ms_per_mib": cpu_summary(sessions, size),
            "per_round": [round_ratio(got, r) for r in range(cfg["paired_rounds"])],
        }
    bare = [b for got in pairs.values() for _, b, _ in got]
    return {
        "bytes": size,
        "rounds": cfg["paired_rounds"],
        "pairs": cfg["paired_pairs"],
        "load": spread(loads),
        "binaries": per_binary,
        "bare": {
            "mib_per_s": spread([size / MIB / b["seconds"] for b in bare]),
            "cpu_ms_per_mib": cpu_summary(bare, size),
        },
        "this_over_other": {
            label: spread(
                [
                    t / o
                    for t, o in zip(per_binary[this]["per_round"], per_binary[label]["per_round"])
                ]
            )
            for label in per_binary
            if label != this
        },
    }


def cpu_cells(cpu):
    return (
        f"{show(cpu['reader_cpu_s'])} / {show(cpu['app_cpu_s'])} / "
        f"{show(cpu['kernel_threads_cpu_s'])}"
    )


def rows(results, table):
    p = results.get(NAME)
    if not p:
        return
    bench = "1b paired capture"
    size = f"{p['bytes'] // MIB} MiB"
    table.add(
        bench,
        f"load average (1 min) at each round's start ({p['rounds']} rounds, "
        f"{p['pairs']} pairs per binary each)",
        show(p["load"]),
    )
    for label, b in p["binaries"].items():
        table.judge(
            bench,
            f"{label}: bare reader / session, `cat` of {size}, time from fork to exit",
            show(b["vs_bare"], "{:.3f}"),
            "paired/vs_bare",
            b["vs_bare"][0],
        )
    for label, spread_ in p["this_over_other"].items():
        table.add(
            bench, f"this build / {label}, the rounds' median ratios", show(spread_, "{:.3f}")
        )
    sides = [(label, b) for label, b in p["binaries"].items()]
    sides.append(("bare reader", p["bare"]))
    for label, b in sides:
        table.add(bench, f"{label}: `cat`, MiB/s", show(b["mib_per_s"], "{:.0f}"))
    for label, b in sides:
        table.add(
            bench,
            f"{label}: CPU ms per MiB, reader / `cat` / kernel threads",
            cpu_cells(b["cpu_ms_per_mib"]),
        )
    for label, b in sides:
        table.add(
            bench,
            f"{label}: the reader's reads / writes / sleeps (voluntary context switches) per MiB",
            " / ".join(
                show(b["cpu_ms_per_mib"][key], "{:.0f}")
                for key in ("reader_reads", "reader_writes", "reader_sleeps")
            ),
        )
    for label, b in sides:
        table.add(
            bench,
            f"{label}: host CPU ms per MiB while `cat` ran (every task of the host)",
            show(b["cpu_ms_per_mib"]["host_cpu_s"]),
        )
