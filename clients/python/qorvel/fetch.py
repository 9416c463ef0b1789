"""Fetching one batch of output from ``<id>_out``, with a deadline.

The FIFO is opened without blocking, so a session that has gone cannot hang the
caller. Until the session opens its end, Linux shows such a reader neither data
nor a hang-up, so a poll simply waits for the session; then the batch is read to
end-of-file and the FIFO closed at once (a reader that lingers would be taken for
the next fetch).
"""

import enum
import os
import select
import stat
import time
from typing import Callable, NamedTuple, Optional

from . import protocol
from ._opening import open_if_there
from .paths import SessionPaths

# A fetch that has not ended after this many seconds means the session is gone.
FETCH_LIMIT = protocol.FETCH_LIMIT_MS / 1000
# How often give_up() is asked while a fetch waits.
GIVE_UP_STEP = 0.050
_READ_BLOCK = 4096


class FetchStatus(enum.Enum):
    BATCH = "batch"  # a whole batch was read (it may be empty)
    GONE = "gone"  # <id>_out is missing or not a FIFO: the session has ended
    TIMED_OUT = "timed_out"  # the deadline passed, or give_up() held, before the batch ended


class FetchResult(NamedTuple):
    status: FetchStatus
    # The batch; for TIMED_OUT what had come (the rest is not lost: the next fetch has it).
    data: bytes


class Step(enum.Enum):
    MORE = "more"  # nothing more to read now; poll again
    COMPLETE = "complete"  # end-of-file: the batch is whole and the fetch closed
    FAILED = "failed"  # a read error; the fetch is closed


class OutputFetch:
    """One fetch at a time, for an event loop.

    :meth:`start` opens it; the loop polls :meth:`fileno` for reading (it becomes
    readable, or hung up, only once the session has written the batch or closed its
    end) and calls :meth:`collect`. A fetch open for longer than ``FETCH_LIMIT``
    (see :attr:`started_at`) means the session is gone.
    """

    def __init__(self, paths: SessionPaths) -> None:
        self._path = paths.out
        self._fd = -1
        self.started_at = 0.0  # time.monotonic() of the open fetch's start

    def start(self) -> bool:
        """Opens the next fetch unless one is open.

        Returns False when ``<id>_out`` is missing or not a FIFO: the session has ended.
        """
        if self._fd >= 0:
            return True
        fd = open_if_there(self._path, os.O_RDONLY, stat.S_ISFIFO)
        if fd is None:
            return False
        self._fd = fd
        self.started_at = time.monotonic()
        return True

    @property
    def active(self) -> bool:
        return self._fd >= 0

    def fileno(self) -> int:
        """The descriptor to poll for reading; -1 when no fetch is open."""
        return self._fd

    def collect(self, into: bytearray) -> Step:
        """Appends what has arrived to ``into``, without blocking."""
        while True:
            try:
                block = os.read(self._fd, _READ_BLOCK)
            except BlockingIOError:
                return Step.MORE  # the session still holds its end
            except OSError:
                self.stop()
                return Step.FAILED
            if not block:
                self.stop()  # the protocol wants the reader gone once the batch is read
                return Step.COMPLETE
            into += block

    def stop(self) -> None:
        """Closes the fetch early; what it did not read comes with the next one."""
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __del__(self) -> None:
        self.stop()


def fetch_batch(
    paths: SessionPaths,
    timeout: float = FETCH_LIMIT,
    give_up: Optional[Callable[[], bool]] = None,
) -> FetchResult:
    """One fetch with a deadline of ``timeout`` seconds.

    ``give_up``, when given, is asked about every 50 ms while nothing has come; when it
    holds the fetch ends as TIMED_OUT. Bytes of a batch that was not read to its end
    are delivered again by the next fetch.
    """
    fetch = OutputFetch(paths)
    if not fetch.start():
        return FetchResult(FetchStatus.GONE, b"")
    data = bytearray()
    deadline = time.monotonic() + timeout
    poller = select.poll()
    poller.register(fetch.fileno(), select.POLLIN)
    try:
        while True:
            now = time.monotonic()
            wake = min(deadline, now + GIVE_UP_STEP) if give_up else deadline
            if poller.poll(max(0.0, wake - now) * 1000):
                step = fetch.collect(data)
                if step is Step.COMPLETE:
                    return FetchResult(FetchStatus.BATCH, bytes(data))
                if step is Step.FAILED:
                    return FetchResult(FetchStatus.GONE, bytes(data))
                continue
            if time.monotonic() >= deadline or (give_up and not data and give_up()):
                return FetchResult(FetchStatus.TIMED_OUT, bytes(data))
    finally:
        fetch.stop()
