"""Opening a session's files without ever blocking or following a link, and refusing
the wrong kind of file; the FIFOs as each caller wants them."""

import errno
import os
import stat
from typing import Callable, Optional

from .errors import ClientError, not_a_fifo, not_a_regular_file, open_error


def open_of_kind(path: str, access: int, is_kind: Callable[[int], bool]) -> Optional[int]:
    """A non-blocking descriptor for ``access`` (os.O_RDONLY or os.O_WRONLY) to
    ``path``, links not followed; None (and nothing left open) when what opened is not
    of the kind ``is_kind`` (stat.S_ISFIFO, say) looks for in its mode.

    Raises OSError when it cannot be opened; each caller knows what that means for it.
    """
    fd = os.open(path, access | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        right_kind = is_kind(os.fstat(fd).st_mode)
    except OSError:
        right_kind = False
    if not right_kind:
        os.close(fd)
        return None
    return fd


def open_if_there(path: str, access: int, is_kind: Callable[[int], bool]) -> Optional[int]:
    """As :func:`open_of_kind`, but None also when ``path`` cannot be opened: for the
    callers to whom a file missing or of the wrong kind means the same (the session
    has ended, or not yet begun)."""
    try:
        return open_of_kind(path, access, is_kind)
    except OSError:
        return None


def open_regular_file(path: str, missing: Optional[Callable[[], ClientError]] = None) -> int:
    """A non-blocking read descriptor for the regular file at ``path`` (a transcript, a
    timing file), links not followed.

    Raises ClientError: ``missing()`` when there is no such file (by default the open's
    own error), a refusal when it is a link or of another kind, the open's error else.
    """
    try:
        fd = open_of_kind(path, os.O_RDONLY, stat.S_ISREG)
    except FileNotFoundError as error:
        raise (missing() if missing else open_error(path, error)) from None
    except OSError as error:
        raise open_error(path, error) from None
    if fd is None:
        raise not_a_regular_file(path)
    return fd


def open_fifo_for_writing(path: str) -> Optional[int]:
    """A non-blocking write descriptor for the FIFO at ``path``.

    None when the session does not read it (missing: ENOENT; no reader: ENXIO).
    Raises ClientError when ``path`` is a symbolic link, no FIFO, or cannot be opened
    for another reason.
    """
    try:
        fd = open_of_kind(path, os.O_WRONLY, stat.S_ISFIFO)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENXIO):
            return None
        raise open_error(path, error) from None
    if fd is None:
        raise not_a_fifo(path)
    return fd
