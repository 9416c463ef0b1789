"""The protocol facts this client relies on: the session files' names, bounds and times.

This is the Python client's copy of facts whose one home is the session program's
protocol header. ``check_facts.py`` beside the package compares :func:`facts` with the
JSON the facts dumper prints, so a change there cannot pass unnoticed here.
"""

from typing import Any, Dict

# The session files' suffixes in the order the session makes them; ``_time`` only
# exists when the session keeps a timing file. ``<id>_in`` is the last to appear.
SUFFIXES = ("_pid", "_buf", "_time", "_out", "_ctl", "_in")
# The order the session removes them at its end.
REMOVAL_ORDER = ("_buf", "_time", "_in", "_ctl", "_out", "_pid")

# Most bytes one fetch of ``<id>_out`` returns.
BATCH_MAX = 1000
# Columns and rows of a terminal size each lie in this range.
WINDOW_SIDE_MIN = 1
WINDOW_SIDE_MAX = 10000
DEFAULT_SIZE = (80, 24)
# Longest line ``<id>_ctl`` takes, newline included; longer ones are dropped whole.
CONTROL_LINE_MAX = 64
# The one control command: ``size COLSxROWS\n``.
SIZE_COMMAND = "size "

ENV_SIZE = "QORVEL_SIZE"
ENV_IDLE_LIMIT = "QORVEL_IDLE_LIMIT"
ENV_BUF_LIMIT = "QORVEL_BUF_LIMIT"
ENV_TIMING = "QORVEL_TIMING"

# Seconds without a fetch after which a session ends; 0 means never.
IDLE_LIMIT_DEFAULT = 10
IDLE_LIMIT_MAX = 2000000
# The bounded transcript: 0 means no bound, else a byte count in this range.
BUF_LIMIT_MIN = 1 << 20
BUF_LIMIT_MAX = 1 << 40
BUF_LIMIT_UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
# The transcript's dropped prefix always ends at a multiple of this.
BUF_CHUNK = 1 << 20
# QORVEL_TIMING: off or on; anything else is refused.
TIMING_VALUES = ("0", "1")
# One line of ``<id>_time`` as the session writes it: seconds since the previous
# block, a space, the block's length in bytes.
TIMING_LINE_FORMAT = "%.6f %zu\n"

# Seconds. The relay's pause between two fetches' openings.
RELAY_STEP = 0.020
# A fetch with no output returns empty after this long.
FETCH_WAIT = 10.0
# The pause between the application's end and the session's clean-up.
GRACE = 5.0
# A fetch that has not ended after this long means the session is gone.
FETCH_LIMIT = 12.0
# How often a front-end that only follows ``<id>_buf`` fetches to keep the
# session alive (well inside the default idle limit).
KEEP_ALIVE_INTERVAL = 3.0
# How long a start waits for the new session by default.
START_LIMIT = 10.0

# The per-user session directory: $XDG_RUNTIME_DIR/qorvel, else /tmp/qorvel-<uid>.
SESSION_DIR_ENV = "XDG_RUNTIME_DIR"
SESSION_DIR_NAME = "qorvel"
SESSION_DIR_FALLBACK_PREFIX = "/tmp/qorvel-"


def _ms(seconds: float) -> int:
    return round(seconds * 1000)


def facts() -> Dict[str, Any]:
    """This copy of the facts, under the names and in the units the facts dumper uses."""
    return {
        "suffixes": list(SUFFIXES),
        "removal_order": list(REMOVAL_ORDER),
        "batch_max": BATCH_MAX,
        "window_side_min": WINDOW_SIDE_MIN,
        "window_side_max": WINDOW_SIDE_MAX,
        "default_size": list(DEFAULT_SIZE),
        "control_line_max": CONTROL_LINE_MAX,
        "size_command": SIZE_COMMAND,
        "env_size": ENV_SIZE,
        "env_idle_limit": ENV_IDLE_LIMIT,
        "env_buf_limit": ENV_BUF_LIMIT,
        "env_timing": ENV_TIMING,
        "idle_limit_default_seconds": IDLE_LIMIT_DEFAULT,
        "idle_limit_max_seconds": IDLE_LIMIT_MAX,
        "buf_limit_min": BUF_LIMIT_MIN,
        "buf_limit_max": BUF_LIMIT_MAX,
        "buf_limit_units": dict(BUF_LIMIT_UNITS),
        "buf_chunk": BUF_CHUNK,
        "timing_values": list(TIMING_VALUES),
        "timing_line_format": TIMING_LINE_FORMAT,
        "relay_step_ms": _ms(RELAY_STEP),
        "fetch_wait_ms": _ms(FETCH_WAIT),
        "grace_seconds": round(GRACE),
        "fetch_limit_ms": _ms(FETCH_LIMIT),
        "keep_alive_interval_ms": _ms(KEEP_ALIVE_INTERVAL),
        "start_limit_ms": _ms(START_LIMIT),
        "session_dir_env": SESSION_DIR_ENV,
        "session_dir_name": SESSION_DIR_NAME,
        "session_dir_fallback_prefix": SESSION_DIR_FALLBACK_PREFIX,
    }
