"""inotify through ctypes.

The standard library has no inotify binding, but ctypes is part of it and the C
library exports inotify_init1() and inotify_add_watch(); the events themselves are
plain reads of a descriptor. Where the C library cannot be loaded or lacks the
calls, :func:`watch_file` says so and the follower looks at the file on a timer.
"""

import ctypes
import ctypes.util
import os
import struct
from typing import Iterator, Optional

IN_MODIFY = 0x00000002
IN_ATTRIB = 0x00000004
IN_MOVE_SELF = 0x00000800
IN_DELETE_SELF = 0x00000400
IN_Q_OVERFLOW = 0x00004000
IN_IGNORED = 0x00008000
IN_DONT_FOLLOW = 0x02000000

_EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; then len bytes of name


def _load_libc() -> Optional[ctypes.CDLL]:
    for name in (None, ctypes.util.find_library("c")):
        try:
            libc = ctypes.CDLL(name, use_errno=True)
            libc.inotify_init1.argtypes = [ctypes.c_int]
            libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
            return libc
        except (OSError, AttributeError, TypeError):
            continue
    return None


_libc = _load_libc()


class NoWatch(Exception):
    """No inotify watch could be had; ``errno`` says why (ENOENT: the name is gone)."""

    def __init__(self, err: int) -> None:
        super().__init__(os.strerror(err))
        self.errno = err


def watch_file(path: str, mask: int) -> int:
    """A non-blocking, close-on-exec inotify descriptor watching ``path`` for ``mask``.

    Raises NoWatch when none can be had.
    """
    if _libc is None:
        raise NoWatch(0)
    # The kernel takes the open flags' own values for IN_NONBLOCK and IN_CLOEXEC.
    fd: int = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        raise NoWatch(ctypes.get_errno())
    if _libc.inotify_add_watch(fd, os.fsencode(path), mask) < 0:
        err = ctypes.get_errno()
        os.close(fd)
        raise NoWatch(err)
    return fd


def read_events(fd: int) -> Iterator[int]:
    """The masks of the events waiting on ``fd``, without blocking."""
    while True:
        try:
            block = os.read(fd, 4096)
        except (BlockingIOError, InterruptedError):
            return
        if not block:
            return
        at = 0
        while at + _EVENT.size <= len(block):
            _, mask, _, name_length = _EVENT.unpack_from(block, at)
            yield mask
            at += _EVENT.size + name_length
        if len(block) < 4096:
            return  # all there was (a watch on a file gives events without names)
