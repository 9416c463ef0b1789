"""The qorvel client for Python: everything a Python front-end needs to speak to a
session through its files, and nothing of the session program's insides.

A session of id ID is these files (all 0600, owned by the user): ``ID_pid`` (the
application's pid; locked by the session's main process while it lives), ``ID_buf``
(the raw transcript; it only grows), ``ID_time`` (optional: when each block came),
``ID_out`` (FIFO: one batch of output per reader), ``ID_ctl`` (FIFO: ``size COLSxROWS``
lines) and ``ID_in`` (FIFO: bytes written are typed; the last file to appear).

Conventions, as in the C++ library: failures the user can cause or act on raise
:class:`ClientError` with a one-line message; expected outcomes of talking to a
session that may end at any moment (it is gone, a deadline passed) are return
values. No call blocks without a limit; every descriptor is close-on-exec; paths are
used as given and never followed when they are symbolic links. Linux only.
"""

from . import aio, protocol
from .asciicast import AsciicastWriter, export_asciicast, export_session
from .control import TerminalSize, format_size, parse_size, send_size
from .errors import ClientError
from .fetch import FetchResult, FetchStatus, OutputFetch, fetch_batch
from .follower import BufferFollower, Follow, KeepAlive, Output, Skipped, follow
from .input import InputWriter, type_bytes
from .listing import SessionInfo, list_sessions
from .liveness import (
    check_session_files,
    read_session_pid,
    session_alive,
    session_ready,
    wait_until_ready,
)
from .paths import (
    SessionPaths,
    ensure_user_session_dir,
    locate_session,
    new_session_id,
    user_session_dir_path,
)
from .start import StartedSession, parse_buf_limit, start_session
from .timing import TimingEntry, parse_timing, read_timing

__version__ = "1.0.0"

__all__ = [
    "AsciicastWriter",
    "BufferFollower",
    "ClientError",
    "FetchResult",
    "FetchStatus",
    "Follow",
    "InputWriter",
    "KeepAlive",
    "Output",
    "OutputFetch",
    "SessionInfo",
    "SessionPaths",
    "Skipped",
    "StartedSession",
    "TerminalSize",
    "TimingEntry",
    "aio",
    "check_session_files",
    "ensure_user_session_dir",
    "export_asciicast",
    "export_session",
    "fetch_batch",
    "follow",
    "format_size",
    "list_sessions",
    "locate_session",
    "new_session_id",
    "parse_buf_limit",
    "parse_size",
    "parse_timing",
    "protocol",
    "read_session_pid",
    "read_timing",
    "send_size",
    "session_alive",
    "session_ready",
    "start_session",
    "type_bytes",
    "user_session_dir_path",
    "wait_until_ready",
]
