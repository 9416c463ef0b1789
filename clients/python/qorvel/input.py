"""Typing into ``<id>_in``.

Writes to a FIFO nobody reads any more fail with EPIPE; the interpreter ignores
SIGPIPE from its start, so they arrive here as BrokenPipeError, never as a signal.
"""

import os
import select
import time
from typing import Optional, Union

from ._opening import open_fifo_for_writing
from .errors import ClientError, shown
from .paths import SessionPaths

Bytes = Union[bytes, bytearray, memoryview, str]

TYPE_LIMIT = 5.0


def _as_bytes(data: Bytes) -> bytes:
    return data.encode("utf-8") if isinstance(data, str) else bytes(data)


class _Typing:
    """One call's typing: the bytes still to write into the open FIFO and the
    deadline. The blocking and the asyncio faces share it and differ only in how they
    wait for room."""

    def __init__(self, fd: int, data: Bytes, timeout: float) -> None:
        self._fd = fd
        self._view = memoryview(_as_bytes(data))
        self._deadline = time.monotonic() + timeout

    def write(self) -> Optional[bool]:
        """Writes what fits now: True once every byte is written, False once nobody
        reads any more (the session has ended), None while the FIFO is full."""
        while self._view:
            try:
                self._view = self._view[os.write(self._fd, self._view) :]
            except BlockingIOError:
                return None
            except OSError:
                return False
        return True

    def time_left(self) -> float:
        return self._deadline - time.monotonic()


def type_bytes(paths: SessionPaths, data: Bytes, timeout: float = TYPE_LIMIT) -> bool:
    """Types ``data`` (a str is sent as UTF-8) into the session.

    Opens ``<id>_in`` without blocking, writes every byte (waiting for room up to
    ``timeout`` seconds), closes. Returns False when the session does not take input
    (it has ended) or the deadline passed before all was written; bytes written
    before are typed. Raises ClientError when ``<id>_in`` is a symbolic link or no FIFO.
    """
    fd = open_fifo_for_writing(paths.in_)
    if fd is None:
        return False
    try:
        typing = _Typing(fd, data, timeout)
        poller = select.poll()
        poller.register(fd, select.POLLOUT)
        while True:
            written = typing.write()
            if written is not None:
                return written
            left = typing.time_left()
            if left <= 0 or not poller.poll(left * 1000):
                return False
    finally:
        os.close(fd)


class InputWriter:
    """Keys for an event loop: ``<id>_in`` stays open; bytes queue in order and go out
    as the FIFO takes them. Poll :meth:`fileno` for writing while :attr:`has_pending`.
    """

    # Most bytes queued before wants_more says to stop reading keys.
    PENDING_LIMIT = 1 << 16

    def __init__(self, paths: SessionPaths) -> None:
        """Opens ``<id>_in``.

        Raises ClientError "session X is not running" when nobody reads it or it is
        missing, and names the path for any other reason.
        """
        self._fd = -1
        self._pending = bytearray()
        fd = open_fifo_for_writing(paths.in_)
        if fd is None:
            raise ClientError(f"session {shown(paths.id)} is not running")
        self._fd = fd

    def queue(self, data: Bytes) -> None:
        """Adds bytes to the queue; ignored once the writer is closed."""
        if self._fd >= 0:
            self._pending += _as_bytes(data)

    def flush(self) -> bool:
        """Writes as much of the queue as fits now.

        Returns False once the session stopped reading: the queue is dropped and the
        writer closed.
        """
        while self._pending and self._fd >= 0:
            try:
                del self._pending[: os.write(self._fd, self._pending)]
            except BlockingIOError:
                return True  # full: poll says when there is room
            except OSError:
                self._pending.clear()
                self.close()
        return self._fd >= 0

    @property
    def has_pending(self) -> bool:
        return bool(self._pending)

    @property
    def pending_size(self) -> int:
        return len(self._pending)

    @property
    def wants_more(self) -> bool:
        """False while PENDING_LIMIT or more bytes wait."""
        return len(self._pending) < self.PENDING_LIMIT

    @property
    def is_open(self) -> bool:
        return self._fd >= 0

    def fileno(self) -> int:
        """-1 once closed."""
        return self._fd

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self) -> "InputWriter":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()
