"""Whether a session is alive, its application's pid, and whether it is ready.

A session's main process holds an open-file-description write lock on the whole
of ``<id>_pid`` from before it makes its first file until it has removed its last.
Querying that lock (``F_OFD_GETLK``) tells whether the session lives, also during
its grace pause, and cannot disturb a session that is starting.
"""

import ctypes
import fcntl
import os
import stat
import time
from typing import Optional

from ._opening import open_if_there
from .errors import ClientError, no_session, not_a_fifo, shown, symlink_refused
from .paths import SessionPaths

# In the fcntl module since Python 3.9 on Linux; the kernel's number otherwise
# (the same on every Linux architecture).
F_OFD_GETLK = getattr(fcntl, "F_OFD_GETLK", 36)

READY_STEP = 0.010
_PID_MAX = 0x3FFFFFFF


class _Flock(ctypes.Structure):
    # struct flock as the kernel takes it for the F_OFD_* commands: off_t is
    # 64 bits there on every architecture; ctypes lays the fields out with the
    # platform's own alignment, padding included.
    _fields_ = [
        ("l_type", ctypes.c_short),
        ("l_whence", ctypes.c_short),
        ("l_start", ctypes.c_int64),
        ("l_len", ctypes.c_int64),
        ("l_pid", ctypes.c_int),
    ]


def _open_pid_file(paths: SessionPaths) -> Optional[int]:
    # Non-blocking: a FIFO planted at the name must not hang the caller.
    return open_if_there(paths.pid, os.O_RDONLY, stat.S_ISREG)


def lock_held(fd: int) -> bool:
    """Whether some open file description holds a lock on the whole of the open file ``fd``."""
    query = _Flock(l_type=fcntl.F_WRLCK, l_whence=os.SEEK_SET, l_start=0, l_len=0, l_pid=0)
    try:
        answer = _Flock.from_buffer_copy(fcntl.fcntl(fd, F_OFD_GETLK, bytes(query)))
    except OSError:
        return False
    return bool(answer.l_type != fcntl.F_UNLCK)


def session_alive(paths: SessionPaths) -> bool:
    """True while the session's main process holds the lock on ``<id>_pid``.

    Only queries, so it cannot disturb a session that is starting. False when
    ``<id>_pid`` is missing, is no regular file or cannot be opened. Never blocks.
    """
    fd = _open_pid_file(paths)
    if fd is None:
        return False
    try:
        return lock_held(fd)
    finally:
        os.close(fd)


def read_session_pid(paths: SessionPaths) -> Optional[int]:
    """The application's pid from ``<id>_pid``.

    None when the file is missing, not yet completely written, or holds no positive
    number. Never blocks.
    """
    fd = _open_pid_file(paths)
    if fd is None:
        return None
    try:
        text = os.read(fd, 31)
    except OSError:
        return None
    finally:
        os.close(fd)
    if not text.endswith(b"\n") or not text[:-1].isdigit():
        return None  # not written yet, or not a pid file
    pid = int(text[:-1])
    return pid if 0 < pid <= _PID_MAX else None


def session_ready(paths: SessionPaths) -> bool:
    """Ready to use: the pid is written and ``<id>_in`` takes a non-blocking writer.

    The session allows such a writer from the moment ``<id>_in`` exists until it ends.
    """
    if read_session_pid(paths) is None:
        return False
    fd = open_if_there(paths.in_, os.O_WRONLY, stat.S_ISFIFO)
    if fd is None:
        return False
    os.close(fd)
    return True


def wait_until_ready(paths: SessionPaths, timeout: float) -> bool:
    """Waits, looking every 10 ms, until :func:`session_ready` or ``timeout`` seconds pass.

    Returns whether the session became ready.
    """
    deadline = time.monotonic() + timeout
    while True:
        if session_ready(paths):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(READY_STEP)


def check_session_files(paths: SessionPaths) -> None:
    """For a front-end about to attach: raises unless ``<id>_out`` and ``<id>_in`` are FIFOs.

    The message names the session ("no session X here") when they are missing, the
    path when one is a symbolic link or another kind of file.
    """
    for path in (paths.out, paths.in_):
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            raise no_session(paths.id, path) from None
        except OSError as error:
            raise ClientError(f"{shown(path)}: cannot look at it: {error.strerror}") from None
        if stat.S_ISLNK(mode):
            raise symlink_refused(path)
        if not stat.S_ISFIFO(mode):
            raise not_a_fifo(path)
