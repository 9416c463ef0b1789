"""Opening a session FIFO for writing without ever blocking."""

import errno
import os
import stat
from typing import Optional

from .errors import not_a_fifo, open_error


def open_fifo_for_writing(path: str) -> Optional[int]:
    """A non-blocking write descriptor for the FIFO at ``path``.

    None when the session does not read it (missing: ENOENT; no reader: ENXIO).
    Raises ClientError when ``path`` is a symbolic link, no FIFO, or cannot be opened
    for another reason.
    """
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENXIO):
            return None
        raise open_error(path, error) from None
    try:
        is_fifo = stat.S_ISFIFO(os.fstat(fd).st_mode)
    except OSError:
        is_fifo = False
    if not is_fifo:
        os.close(fd)
        raise not_a_fifo(path)
    return fd
