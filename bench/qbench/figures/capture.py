"""1. Capture: `qorvel cap cat FILE` with nobody fetching, against a front-end
following <id>_buf (by inotify and by reads with pauses), script(1) and the
bare pty reader, every side in every round."""

import filecmp
import os
import shlex
import subprocess
import time

from ..checks import failures, log
from ..config import FRONTEND, GRACE_S, MIB, PTY_LIMIT
from ..frontend import report_fields
from ..measure import await_exit, random_file, run_timed, spread
from ..procfs import load_average
from ..sessions import Session, await_pid_file, end_sessions, free_buffer_now
from ..table import show

NAME = "capture"
POLL_PAUSE_S = 0.001


def time_qorvel_capture(work, data, size, rnd, ending):
    """Start until the application has exited and <id>_buf holds everything."""
    where = os.path.join(work, f"capture-q{rnd}")
    os.mkdir(where)
    start = time.perf_counter()
    s = Session(where, "cap", ["cat", data])
    deadline = time.monotonic() + 120
    await_exit(await_pid_file(s, deadline), deadline)
    buf = s.path("buf")
    while time.monotonic() < deadline:
        try:
            if os.stat(buf).st_size >= size:
                break
        except FileNotFoundError:
            break
        time.sleep(0.0002)
    elapsed = time.perf_counter() - start
    try:
        stored = os.stat(buf).st_size
        same = stored == size and filecmp.cmp(buf, data, shallow=False)
    except FileNotFoundError:
        stored, same = 0, False
    failures.check(
        same,
        f"capture round {rnd}: <id>_buf holds {stored} bytes, not the "
        f"{size} written, or they differ",
    )
    free_buffer_now(buf)
    ending.append(s)  # it ends by itself (application gone, grace over) while others run
    return elapsed


def time_follow_capture(work, data, size, rnd, ending):
    """Start until a front-end following <id>_buf with inotify has read
    everything (it checks the bytes itself)."""
    where = os.path.join(work, f"capture-f{rnd}")
    os.mkdir(where)
    follower = subprocess.Popen(
        [FRONTEND, "follow", "--dir", where, "--prefix", "follow", "--expect", data],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        ready = follower.stdout.readline()
        if ready.strip() != "ready 1":
            raise RuntimeError(f"follower not ready: {ready!r}")
        start = time.monotonic_ns()
        s = Session(where, "follow0", ["cat", data])
        ending.append(s)
        out, err = follower.communicate(timeout=120)
    finally:
        if follower.poll() is None:
            follower.kill()
            follower.wait()
    free_buffer_now(s.path("buf"))
    fields = report_fields(out)
    failures.check(
        follower.returncode == 0 and fields.get("intact") == "1",
        f"follow round {rnd}: status {follower.returncode}, "
        f"{fields.get('follow_bytes')} of {size} bytes, intact "
        f"{fields.get('intact')} {err.strip()}",
    )
    return (int(fields.get("done_at_ns", start)) - start) / 1e9


def time_poll_capture(work, data, size, rnd, ending):
    """Start until a reader that follows <id>_buf without inotify (read what
    is there, 1 ms pause when nothing new is) has everything, checked as it
    comes."""
    where = os.path.join(work, f"capture-p{rnd}")
    os.mkdir(where)
    with open(data, "rb") as f:
        expected = f.read()
    start = time.monotonic_ns()
    s = Session(where, "poll0", ["cat", data])
    ending.append(s)
    buf, deadline = s.path("buf"), time.monotonic() + 120
    fd = None
    while fd is None and time.monotonic() < deadline:
        try:
            fd = os.open(buf, os.O_RDONLY | os.O_NOFOLLOW)
        except FileNotFoundError:
            time.sleep(POLL_PAUSE_S / 2)
    got, intact = 0, fd is not None
    try:
        while intact and got < size and time.monotonic() < deadline:
            chunk = os.read(fd, MIB)
            if not chunk:
                time.sleep(POLL_PAUSE_S)
                continue
            intact = expected[got : got + len(chunk)] == chunk
            got += len(chunk)
        done = time.monotonic_ns()
    finally:
        if fd is not None:
            os.close(fd)
    free_buffer_now(buf)
    failures.check(
        intact and got == size, f"poll round {rnd}: {got} of {size} bytes, intact {intact}"
    )
    return (done - start) / 1e9


def time_script_capture(work, data, size, rnd, ending):
    typescript = os.path.join(work, f"script{rnd}.log")
    status, elapsed = run_timed(
        ["script", "-q", "-c", f"cat {shlex.quote(data)}", typescript],
        120,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    stored = os.stat(typescript).st_size if os.path.exists(typescript) else 0
    # script(1) keeps the terminal's output processing (LF becomes CR LF) and
    # adds a header line, so its log is a little larger.
    failures.check(
        status == 0 and stored >= size,
        f"script round {rnd}: status {status}, log of {stored} bytes",
    )
    os.unlink(typescript)
    return elapsed


def time_limit_capture(work, data, size, rnd, ending):
    copy = os.path.join(work, f"limit{rnd}.out")
    status, elapsed = run_timed([PTY_LIMIT, copy, "cat", data], 120, stdout=subprocess.DEVNULL)
    same = os.path.exists(copy) and filecmp.cmp(copy, data, shallow=False)
    failures.check(status == 0 and same, f"limit round {rnd}: copy differs")
    os.unlink(copy)
    return elapsed


# The sides, in the order of the first round; the table labels them so.
SIDES = {
    "qorvel": ("qorvel", time_qorvel_capture),
    "follow": ("following <id>_buf (inotify)", time_follow_capture),
    "poll": ("following <id>_buf (reads, 1 ms pause)", time_poll_capture),
    "script": ("script", time_script_capture),
    "limit": ("limit", time_limit_capture),
}


def run(cfg, work, results):
    size = cfg["capture_bytes"]
    data = os.path.join(work, "capture.data")
    random_file(data, size)
    runs = {name: [] for name in SIDES}
    loads = []
    ending = []
    try:
        for rnd in range(cfg["capture_rounds"]):
            loads.append(load_average())
            # Each round starts with another side, so that none always runs
            # right after the same neighbour.
            names = list(SIDES)
            names = names[rnd % len(names) :] + names[: rnd % len(names)]
            for name in names:
                runs[name].append(SIDES[name][1](work, data, size, rnd, ending))
            log(
                f"capture round {rnd + 1} (load {loads[-1]:.2f}): "
                + ", ".join(f"{k} {size / MIB / v[-1]:.0f} MiB/s" for k, v in runs.items())
            )
    finally:
        end_sessions(ending, signalled=False, limit_s=GRACE_S + 15)
    os.unlink(data)
    rate = {k: [size / MIB / t for t in v] for k, v in runs.items()}
    results[NAME] = {
        "bytes": size,
        "rounds": cfg["capture_rounds"],
        "load": spread(loads),
        "mib_per_s": {k: spread(v) for k, v in rate.items()},
        "vs_limit": spread([q / l for q, l in zip(rate["qorvel"], rate["limit"])]),
        "follow_vs_limit": spread([f / l for f, l in zip(rate["follow"], rate["limit"])]),
        "poll_vs_limit": spread([f / l for f, l in zip(rate["poll"], rate["limit"])]),
        "vs_script": spread([q / s for q, s in zip(rate["qorvel"], rate["script"])]),
    }


def rows(results, table):
    c = results.get(NAME)
    if not c:
        return
    bench = "1 capture"
    size = f"{c['bytes'] // MIB} MiB"
    table.add(
        bench,
        f"load average (1 min) at each round's start ({c['rounds']} rounds)",
        show(c["load"]),
    )
    for who, (label, _) in SIDES.items():
        table.add(bench, f"{label}, {size}, MiB/s", show(c["mib_per_s"][who], "{:.0f}"))
    table.judge(bench, "qorvel / limit", show(c["vs_limit"]), "capture/vs_limit", c["vs_limit"][0])
    table.judge(
        bench,
        "following <id>_buf / limit",
        show(c["follow_vs_limit"]),
        "capture/follow_vs_limit",
        c["follow_vs_limit"][0],
    )
    table.add(bench, "following by reads and pauses / limit", show(c["poll_vs_limit"]))
    table.judge(
        bench, "qorvel / script", show(c["vs_script"]), "capture/vs_script", c["vs_script"][0]
    )
