"""The protocol facts, as this client holds them.

Their one home is the session program's protocol header, ``qorvel/protocol.h``. Each
fact here has its name there and the value that the header's facts dumper,
``protocol_facts``, prints for it; every upper-case name of this module is such a
fact, and nothing else is. ``check_facts.py`` beside the package compares them with
the dumper's output and fails on a value that differs, a fact missing here, or a
name here that the dumper does not have. What is this client's own (how long a start
waits by default) or only derived (the durations in seconds that its calls take)
lives in the module that uses it.
"""

from typing import Any, Dict

# The session files' suffixes, in the order a starting session makes them (a
# front-end that finds <id>_in finds them all) and the order an ending one removes
# them in (<id>_pid last, its lock ending with the main process).
CREATION_ORDER = ("_pid", "_buf", "_time", "_out", "_ctl", "_in")
REMOVAL_ORDER = ("_buf", "_time", "_in", "_ctl", "_out", "_pid")
FIFO_SUFFIXES = ("_out", "_ctl", "_in")
# Only in a session started with QORVEL_TIMING=1.
OPTIONAL_SUFFIXES = ("_time",)

# The per-user session directory, where a bare name lies: SESSION_DIR_NAME in
# $XDG_RUNTIME_DIR when that is an absolute path, else /tmp/qorvel-<uid>.
SESSION_DIR_VARIABLE = "XDG_RUNTIME_DIR"
SESSION_DIR_NAME = "qorvel"
SESSION_DIR_FALLBACK_PREFIX = "/tmp/qorvel-"

# Most bytes one fetch of <id>_out returns.
BATCH_MAX = 1000
# A fetch that finds no output returns empty after FETCH_WAIT_MS; the relay serves
# the next fetch RELAY_STEP_MS after one ended; a fetch that has not ended after
# FETCH_LIMIT_MS means the session is gone.
FETCH_WAIT_MS = 10000
RELAY_STEP_MS = 20
FETCH_LIMIT_MS = 12000

# The terminal's size, "COLSxROWS", each side in bounds.
DEFAULT_SIZE = "80x24"
SIZE_SIDE_MIN = 1
SIZE_SIDE_MAX = 10000
SIZE_SEPARATOR = "x"

# Longest line <id>_ctl takes, newline included (longer ones are dropped whole), and
# its one command, "size COLSxROWS\n".
CONTROL_LINE_MAX = 64
SIZE_COMMAND = "size "

# The settings in a starting session's environment.
SIZE_VARIABLE = "QORVEL_SIZE"
IDLE_LIMIT_VARIABLE = "QORVEL_IDLE_LIMIT"
IDLE_LIMIT_MIN_SECONDS = 0
IDLE_LIMIT_MAX_SECONDS = 2000000
DEFAULT_IDLE_LIMIT_SECONDS = 10

# The bounded transcript: 0 keeps everything, else bytes (with a binary unit) in
# bounds; the dropped prefix always ends at a multiple of BUF_CHUNK.
BUF_LIMIT_VARIABLE = "QORVEL_BUF_LIMIT"
BUF_LIMIT_MIN = 1 << 20
BUF_LIMIT_MAX = 1 << 40
BUF_LIMIT_UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
BUF_CHUNK = 1 << 20

# The timing file: off or on, anything else refused. A line is the seconds since the
# previous block, a space, the block's length; blocks within TIMING_RUN_MS of a
# line's first share its line.
TIMING_VARIABLE = "QORVEL_TIMING"
TIMING_VALUES = ("0", "1")
TIMING_LINE_FORMAT = "%.6f %zu\n"
TIMING_RUN_MS = 5

# The header field of an asciicast exported from a bounded transcript: how many bytes
# at its start were dropped.
ASCIICAST_SKIPPED_FIELD = "skipped_bytes"

# How often a front-end that only follows <id>_buf fetches to keep the session alive.
KEEP_ALIVE_MS = 3000
# Between the application's end and the removal of the files.
GRACE_PAUSE_SECONDS = 5


def facts() -> Dict[str, Any]:
    """This copy of the facts: every upper-case name of this module and its value."""
    return {name: value for name, value in globals().items() if name.isupper()}
