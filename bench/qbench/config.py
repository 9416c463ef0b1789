"""What a run is: the sizes of a full and a quick run, where the binaries
under test are, and the numbers of the protocol that the figures rely on."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "bench")
QORVEL = os.path.join(BUILD, "qorvel")
FRONTEND = os.path.join(BUILD, "bench", "bench_frontend")
PTY_LIMIT = os.path.join(BUILD, "bench", "bench_pty_limit")
WINCH_APP = os.path.join(BUILD, "bench", "bench_winch_app")
STOPWATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stopwatch.py")

MIB = 1024 * 1024
BATCH_MAX = 1000
RELAY_STEP_S = 0.020
PROTOCOL_CEILING = BATCH_MAX / RELAY_STEP_S  # bytes per second a fetching front-end can get
GRACE_S = 5
WORKER_ROLES = ("qorvel", "qorvel-capture", "qorvel-relay", "qorvel-feeder")

FULL = dict(
    rounds=5,
    capture_rounds=9,
    capture_bytes=64 * MIB,
    paired_rounds=6,
    paired_pairs=3,
    resize_samples=400,
    echo_samples=50,
    drain_bytes=2 * 1000 * 1000,
    drain_sessions=5,
    idle_sessions=50,
    idle_warmup_s=5,
    idle_window_s=30,
    scale_sessions=1000,
    scale_load_s=20,
    scale_single_s=10,
    watchdog_s=30 * 60,
)
QUICK = dict(
    rounds=1,
    capture_rounds=1,
    capture_bytes=4 * MIB,
    paired_rounds=1,
    paired_pairs=1,
    resize_samples=20,
    echo_samples=20,
    drain_bytes=50 * 1000,
    drain_sessions=1,
    idle_sessions=10,
    idle_warmup_s=1,
    idle_window_s=3,
    scale_sessions=20,
    scale_load_s=3,
    scale_single_s=2,
    watchdog_s=150,
)
