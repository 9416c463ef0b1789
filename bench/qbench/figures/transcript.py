"""1c. Transcript settings: what keeping the transcript costs the capture. A
session's capture of `cat FILE` with QORVEL_BUF_LIMIT (holes punched at the
front of <id>_buf) and with QORVEL_TIMING (the timing file beside it) against
the same session without them, every side in every round, the order
alternating from round to round.

With --against, each build named runs a side of its own without settings,
beside this build's plain one: that compares the capture itself, and with it
the bell by which the capture wakes the relay (a chime in a pipe), with an
earlier build's (the shared page the bell replaced: 88ebb4e).

A side's time runs from the start until the application has exited and
<id>_buf holds every byte; its capture CPU is the capture worker's time on a
CPU (schedstat) by then. Ratios are taken within a round, then the median over
the rounds.
"""

import os
import select
import time

from ..checks import failures, log
from ..config import MIB
from ..measure import await_exit, random_file, spread
from ..procfs import load_average, read_text
from ..sessions import Session, await_pid_file, end_sessions, free_buffer_now
from ..table import show

NAME = "transcript"
CHUNK = MIB  # BUF_CHUNK: the dropped prefix ends at a multiple of it
LIMIT_S = 120
SETTINGS = ("QORVEL_BUF_LIMIT", "QORVEL_TIMING")


def limit_bytes(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def sides_of(cfg):
    """(name, binary or None for this build's, settings, limit in bytes)."""
    limit = cfg["transcript_limit"]
    sides = [
        ("plain", None, {}, 0),
        ("limit", None, {"QORVEL_BUF_LIMIT": limit}, limit_bytes(limit)),
        ("timing", None, {"QORVEL_TIMING": "1"}, 0),
    ]
    sides += [(label, binary, {}, 0) for label, binary in cfg.get("against", [])]
    return sides


def kept_matches(buf, data, size, limit):
    """<id>_buf holds what was written: all of it, or under a limit the tail it
    keeps, from the first byte of data on (SEEK_DATA), which starts a chunk and
    leaves between limit and limit + one chunk kept."""
    with open(buf, "rb") as b, open(data, "rb") as d:
        start = os.lseek(b.fileno(), 0, os.SEEK_DATA) if limit else 0
        if limit and (start % CHUNK or not min(size, limit) <= size - start <= limit + CHUNK):
            return False
        b.seek(start)
        d.seek(start)
        while True:
            x, y = b.read(MIB), d.read(MIB)
            if x != y:
                return False
            if not x:
                return True


def worker_of(session, role):
    """The worker of the session in that role, if it runs (its main's children
    as /proc lists them: no scan of every process between two looks)."""
    children = read_text(f"/proc/{session.pid}/task/{session.pid}/children") or ""
    for pid in children.split():
        if (read_text(f"/proc/{pid}/comm") or "").strip() == role:
            return int(pid)
    return None


def capture_worker(session, buf, size, deadline):
    """A descriptor of the capture worker's schedstat, once it is there; None
    when the capture has done its work (a small transcript can be whole before
    the first look finds the worker) or the session has ended."""
    while time.monotonic() < deadline and session.proc.poll() is None:
        worker = worker_of(session, "qorvel-capture")
        if worker is not None:
            try:
                return os.open(f"/proc/{worker}/schedstat", os.O_RDONLY | os.O_CLOEXEC)
            except FileNotFoundError:
                return None
        if stored(buf) >= size:
            return None
        time.sleep(0.0002)
    return None


def cpu_seconds(schedstat):
    """The worker's time on a CPU so far; None once it has been reaped."""
    try:
        return int(os.pread(schedstat, 128, 0).split()[0]) / 1e9
    except (OSError, IndexError, ValueError):
        return None


def stored(buf):
    try:
        return os.stat(buf).st_size
    except FileNotFoundError:
        return 0


def exit_descriptor(pid):
    """A pidfd of the application; None once it has ended and been reaped."""
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def capture_once(side, where, data, size, ending):
    """One session of the side; returns (seconds, capture CPU seconds or None
    when the worker was gone before it was found). The capture is reaped soon
    after it ends, and its schedstat with it: it is read at every look, the
    last reading (within a look of its end) counts."""
    name, binary, settings, limit = side
    os.mkdir(where)
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    env.update(settings)
    extra = {} if binary is None else {"binary": binary}
    start = time.perf_counter()
    s = Session(where, "cap", ["cat", data], env=env, **extra)
    ending.append(s)
    deadline = time.monotonic() + LIMIT_S
    buf = s.path("buf")
    schedstat = capture_worker(s, buf, size, deadline)
    app = exit_descriptor(await_pid_file(s, deadline))
    cpu = elapsed = None
    try:
        while time.monotonic() < deadline:
            reading = cpu_seconds(schedstat) if schedstat is not None else None
            if reading is None:
                break  # the capture has ended
            cpu = reading
            if elapsed is None:
                gone = app is None or select.select([app], [], [], 0)[0]
                done = gone and stored(buf) >= size
                if done:
                    elapsed = time.perf_counter() - start
            time.sleep(0.0002)
        if elapsed is None:
            await_exit(s.app_pid, deadline)
            while time.monotonic() < deadline and stored(buf) < size:
                time.sleep(0.0002)
            elapsed = time.perf_counter() - start
    finally:
        if app is not None:
            os.close(app)
        if schedstat is not None:
            os.close(schedstat)
    failures.check(
        os.stat(buf).st_size == size and kept_matches(buf, data, size, limit),
        f"transcript, {name} in {where}: <id>_buf differs from what was written",
    )
    free_buffer_now(buf)  # freed now, not in another side's time
    return elapsed, cpu


def ratios(numerators, denominators):
    """Round by round; a round without one of the two figures has no ratio."""
    return [n / d for n, d in zip(numerators, denominators) if n is not None and d]


def spread_or_none(values):
    return spread(values) if values else None


def run(cfg, work, results):
    size = cfg["transcript_bytes"]
    data = os.path.join(work, "transcript.data")
    random_file(data, size)
    sides = sides_of(cfg)
    times = {side[0]: [] for side in sides}
    cpus = {side[0]: [] for side in sides}
    loads = []
    for rnd in range(cfg["transcript_rounds"]):
        order = sides if rnd % 2 == 0 else sides[::-1]
        loads.append(load_average())
        ending = []
        try:
            for side in order:
                where = os.path.join(work, f"transcript-{side[0]}-{rnd}")
                elapsed, cpu = capture_once(side, where, data, size, ending)
                times[side[0]].append(elapsed)
                cpus[side[0]].append(cpu)
        finally:
            end_sessions(ending)
        log(
            f"transcript round {rnd + 1}: "
            + ", ".join(f"{n} {size / MIB / t[-1]:.0f} MiB/s" for n, t in times.items() if t)
        )
    os.remove(data)
    out = {"bytes": size, "rounds": cfg["transcript_rounds"], "limit": cfg["transcript_limit"]}
    out["load"] = spread(loads)
    out["sides"] = {}
    for name, _, _, _ in sides:
        entry = {
            "mib_per_s": spread([size / MIB / t for t in times[name]]),
            "cpu_ms_per_mib": spread_or_none(
                [c * 1000 * MIB / size for c in cpus[name] if c is not None]
            ),
        }
        if name != "plain":
            # Throughput against plain's (plain time / this time), and this
            # side's capture CPU against plain's.
            entry["vs_plain"] = spread(ratios(times["plain"], times[name]))
            entry["cpu_vs_plain"] = spread_or_none(ratios(cpus[name], cpus["plain"]))
        out["sides"][name] = entry
    # This build's plain side against each earlier build's, round by round:
    # the baseline's time over plain's, plain's capture CPU over the baseline's.
    out["bell"] = {}
    for label, _ in cfg.get("against", []):
        out["bell"][label] = {
            "vs_baseline": spread(ratios(times[label], times["plain"])),
            "cpu_vs_baseline": spread_or_none(ratios(cpus["plain"], cpus[label])),
        }
    results[NAME] = out


def rows(results, table):
    t = results.get(NAME)
    if not t:
        return
    bench = "1c transcript settings"
    size = f"{t['bytes'] // MIB} MiB"
    table.add(
        bench, f"load average (1 min) at each round's start ({t['rounds']} rounds)", show(t["load"])
    )
    sides = t["sides"]
    for name, setting in (
        ("limit", f"QORVEL_BUF_LIMIT={t['limit']}"),
        ("timing", "QORVEL_TIMING=1"),
    ):
        table.judge(
            bench,
            f"{setting} / without, `cat` of {size}, the capture's throughput",
            show(sides[name]["vs_plain"], "{:.3f}"),
            f"transcript/{name}_vs_plain",
            sides[name]["vs_plain"][0],
        )
    for name in ("limit", "timing"):
        if sides[name]["cpu_vs_plain"]:
            table.add(
                bench,
                f"{name}: the capture's CPU / plain's, round by round",
                show(sides[name]["cpu_vs_plain"], "{:.3f}"),
            )
    for label, bell in t["bell"].items():
        table.judge(
            bench,
            f"bell: this build / {label}, the capture's throughput",
            show(bell["vs_baseline"], "{:.3f}"),
            "transcript/bell_vs_baseline",
            bell["vs_baseline"][0],
        )
        if bell["cpu_vs_baseline"]:
            table.judge(
                bench,
                f"bell: this build / {label}, the capture's CPU per MiB",
                show(bell["cpu_vs_baseline"], "{:.3f}"),
                "transcript/bell_cpu_vs_baseline",
                bell["cpu_vs_baseline"][0],
            )
    for name, side in sides.items():
        table.add(bench, f"{name}: `cat`, MiB/s", show(side["mib_per_s"], "{:.0f}"))
    for name, side in sides.items():
        if side["cpu_ms_per_mib"]:
            table.add(bench, f"{name}: the capture's CPU ms per MiB", show(side["cpu_ms_per_mib"]))
