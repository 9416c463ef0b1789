"""Following ``<id>_buf``: the transcript as it is written, at disk speed, and the
end of the session.

One epoll descriptor gathers the news, so that a front-end polls a single
descriptor per session: an inotify watch on the file (it grew: IN_MODIFY; it lost
its name: IN_ATTRIB and the link count) and a pidfd of the application (readable
once it has exited). Where no inotify watch can be had, the follower looks at the
file every 50 ms instead.

A bounded transcript (QORVEL_BUF_LIMIT) gives its oldest bytes back to the disk by
punching holes at its front; the holes are always one prefix of the file and only
grow. The reader's rule: read, *then* ask ``lseek(SEEK_DATA)`` where data begins
at the offset read. Bytes below that were dropped (the read may hold a hole's
zeros there) and are skipped, never delivered; because the prefix only grows, the
look after the read is what makes it safe.
"""

import errno
import os
import select
import time
from typing import Callable, Iterator, List, NamedTuple, Optional, Tuple, Union

from . import _inotify, protocol
from ._opening import open_regular_file
from .errors import no_session
from .fetch import FETCH_LIMIT, OutputFetch, Step
from .liveness import read_session_pid, session_alive
from .paths import SessionPaths

# How often a follower that keeps the session alive fetches, in seconds.
KEEP_ALIVE_INTERVAL = protocol.KEEP_ALIVE_MS / 1000
# Where no inotify watch can be had: how often the file is looked at.
STAND_IN_STEP = 0.050
# Once the application has gone, how often the follower looks whether the main
# process has too (its death gives no event).
END_CHECK_STEP = 1.0
# While output flows, the pause between two reads: the capture's events merge into
# the one still queued instead of waking the follower for every block.
FLOW_PAUSE = 0.001
READ_BLOCK = 1 << 20

_WATCHED = (
    _inotify.IN_MODIFY
    | _inotify.IN_ATTRIB
    | _inotify.IN_DELETE_SELF
    | _inotify.IN_MOVE_SELF
    | _inotify.IN_DONT_FOLLOW
)


def first_data_at(fd: int, offset: int) -> Optional[int]:
    """Where data begins in the open file ``fd`` at or after ``offset``.

    None when there is none from ``offset`` on (ENXIO: at or past the end). A file
    system that cannot tell holes from data holds only data.
    """
    try:
        return os.lseek(fd, offset, os.SEEK_DATA)
    except OSError as error:
        if error.errno == errno.ENXIO:
            return None
        if error.errno in (errno.EINVAL, errno.EOPNOTSUPP):
            return offset
        raise


def read_kept(fd: int, offset: int, length: int) -> Tuple[int, bytes, int]:
    """Reads up to ``length`` bytes at ``offset`` by the bounded transcript's rule.

    Returns ``(start, data, read)``: ``data`` are kept bytes from offset ``start``
    (at least ``offset``); the bytes from ``offset`` to ``start`` were dropped and
    are to be skipped; ``read`` is how many bytes the read itself returned (fewer
    than ``length``: the end of what is stored).
    """
    block = os.pread(fd, length, offset)
    if not block:
        return offset, b"", 0
    start = first_data_at(fd, offset)
    if start is None:
        return offset, b"", len(block)  # nothing was read after all
    if start == offset:
        return offset, block, len(block)
    return start, block[start - offset :], len(block)


def _open_buffer(paths: SessionPaths) -> int:
    return open_regular_file(paths.buf, lambda: no_session(paths.id, paths.buf))


def _names_file(path: str, fd: int) -> bool:
    try:
        open_one, named = os.fstat(fd), os.lstat(path)
    except OSError:
        return False
    return (open_one.st_ino, open_one.st_dev) == (named.st_ino, named.st_dev)


def _readable_now(fd: int) -> bool:
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(0))


class BufferFollower:
    """Follows ``<id>_buf`` from an offset on, for an event loop.

    Poll :meth:`fileno` for reading (it is readable when the file has grown or lost
    its name, or the application has ended; it may also wake when nothing new is to
    read), then call :meth:`read_available`. Where :attr:`stand_in` is true, wait at
    most STAND_IN_STEP each time (:meth:`wait` does). The open file outlives the
    removal, so everything written can still be read afterwards.

    Fetching is not part of it: keep the session alive with a fetch every
    KEEP_ALIVE_INTERVAL (:class:`KeepAlive`, or :func:`follow`, which does both), or
    start it with an idle limit of 0.

    ``on_skip(start, end)`` is called for every span of a bounded transcript that was
    dropped before this follower read it, before the bytes that follow the span are
    returned.
    """

    def __init__(
        self,
        paths: SessionPaths,
        offset: int = 0,
        *,
        on_skip: Optional[Callable[[int, int], None]] = None,
    ) -> None:
        """Opens ``<id>_buf`` (links not followed) at ``offset`` and starts watching it
        and the application whose pid is in ``<id>_pid``.

        Raises ClientError "no session X here" when ``<id>_buf`` is missing, and names
        the path otherwise.
        """
        self._paths = paths
        self._offset = offset
        self._on_skip = on_skip
        self.skipped_bytes = 0  # the sum of every span skipped so far
        self._removed = False
        self._finished = False
        self._gone_at: Optional[float] = None
        self._watch = -1
        self._exit = -1
        self._events: Optional[select.epoll] = None
        self._file = _open_buffer(paths)
        try:
            self._events = select.epoll()
            self._start_watching()
            self._app_pid = read_session_pid(paths) or 0
            if self._app_pid:
                self._watch_application()
            self.update()
        except BaseException:
            self.close()
            raise

    def _start_watching(self) -> None:
        try:
            self._watch = _inotify.watch_file(self._paths.buf, _WATCHED)
        except _inotify.NoWatch as no_watch:
            if no_watch.errno == errno.ENOENT:
                self._removed = True  # the name is gone already
            return  # else no watch to be had (this user's are used up, say): look instead
        assert self._events is not None
        self._events.register(self._watch, select.EPOLLIN)
        if not _names_file(self._paths.buf, self._file):
            self._removed = True  # the watch is on whatever the name holds now

    def _watch_application(self) -> None:
        try:
            self._exit = os.pidfd_open(self._app_pid)
        except ProcessLookupError:
            self._note_application_gone()
            return
        except (OSError, AttributeError):
            return  # an old kernel: kill(pid, 0) instead
        assert self._events is not None
        self._events.register(self._exit, select.EPOLLIN)

    @property
    def stand_in(self) -> bool:
        """No inotify watch could be had: the file is looked at every STAND_IN_STEP."""
        return self._watch < 0 and not self._removed

    def fileno(self) -> int:
        assert self._events is not None
        return self._events.fileno()

    def wait(self, timeout: Optional[float]) -> bool:
        """Waits until :meth:`fileno` is readable, at most ``timeout`` seconds (None:
        without limit) and, for a stand-in, at most STAND_IN_STEP. Whether it was."""
        if self.stand_in:
            timeout = STAND_IN_STEP if timeout is None else min(timeout, STAND_IN_STEP)
        assert self._events is not None
        return bool(self._events.poll(-1 if timeout is None else max(0.0, timeout)))

    def _note_application_gone(self) -> None:
        if self._gone_at is None:
            self._gone_at = time.monotonic()
        if self._exit >= 0:
            if self._events is not None:
                self._events.unregister(self._exit)
            os.close(self._exit)
            self._exit = -1

    def update(self) -> None:
        """Takes the events behind :meth:`fileno` and notes removal and the
        application's end. Never blocks; :meth:`read_available` calls it whenever it
        has caught up with the file."""
        # Drain first, read after: anything written from now on raises a new event.
        # An unlink of the file we hold open shows only as a change of its link
        # count (IN_ATTRIB), so that is when the count is looked at.
        look_at_links = self.stand_in
        if self._watch >= 0:
            for mask in _inotify.read_events(self._watch):
                if mask & (_inotify.IN_DELETE_SELF | _inotify.IN_MOVE_SELF | _inotify.IN_IGNORED):
                    self._removed = True
                if mask & (_inotify.IN_ATTRIB | _inotify.IN_Q_OVERFLOW):
                    look_at_links = True
        if look_at_links and not self._removed and os.fstat(self._file).st_nlink == 0:
            self._removed = True
        if self.stand_in and not self._removed and not os.path.lexists(self._paths.buf):
            self._removed = True
        if self._gone_at is None and self._app_pid > 0 and self._application_exited():
            self._note_application_gone()
        self._check_finished()

    def _application_exited(self) -> bool:
        if self._exit >= 0:
            return _readable_now(self._exit)
        try:
            os.kill(self._app_pid, 0)
        except ProcessLookupError:
            return True
        except PermissionError:
            pass
        return False

    def read_available(self, max_bytes: int = READ_BLOCK) -> bytes:
        """What is stored past the offset, up to ``max_bytes``; the offset moves on.

        Empty when nothing new is stored now (only then are the events taken and the
        end noticed). Never blocks. While it keeps returning bytes, :meth:`fileno`
        stays readable; a reader faster than the output should pause a millisecond
        between such reads rather than wait on :meth:`fileno` each time: a reader that
        sleeps on it is woken by every write of the capture, and the capture pays.
        """
        data = self._read_stored(max_bytes)
        if not data:
            # Caught up: only now take the events, then look once more for what was
            # written before they were taken. While the reader keeps finding bytes,
            # the events stay queued and the kernel merges each new write's event
            # into the one waiting, so the writer (the capture) wakes nobody.
            self.update()
            data = self._read_stored(max_bytes)
        self._check_finished()
        return data

    def _read_stored(self, max_bytes: int) -> bytes:
        parts: List[bytes] = []
        taken = 0
        while taken < max_bytes:
            want = min(READ_BLOCK, max_bytes - taken)
            start, data, read = read_kept(self._file, self._offset, want)
            if start > self._offset:
                if taken:
                    break  # the span is told before the bytes after it: next call
                self._skip(self._offset, start)
            elif not data:
                break
            if data:
                parts.append(data)
                taken += len(data)
                self._offset = start + len(data)
            if read < want:
                break  # the end of what is stored now
        return b"".join(parts)

    def _skip(self, start: int, end: int) -> None:
        self._offset = end
        self.skipped_bytes += end - start
        if self._on_skip is not None:
            self._on_skip(start, end)

    @property
    def offset(self) -> int:
        return self._offset

    def stored_size(self) -> int:
        """How much the file holds now, by its open descriptor (so also after its name
        was removed or taken by another session's file)."""
        return os.fstat(self._file).st_size

    @property
    def removed(self) -> bool:
        """``<id>_buf`` has lost its name: the session is cleaning up and writes no more."""
        return self._removed

    @property
    def application_gone(self) -> bool:
        """The application has exited (its output may still be on its way for a moment)."""
        return self._gone_at is not None

    @property
    def application_gone_at(self) -> Optional[float]:
        """time.monotonic() when the application's end was noticed."""
        return self._gone_at

    @property
    def finished(self) -> bool:
        """Nothing more will come and everything has been read.

        The file was removed, or the application and the session's main process are
        gone (a session killed outright removes nothing). The main process gives no
        event when it dies: once :attr:`application_gone`, call :meth:`update` now
        and then (every second or so) so that this is noticed.
        """
        return self._finished

    def _check_finished(self) -> None:
        if self._finished or not (self._removed or self.application_gone):
            return  # more can still come
        if self._offset < self.stored_size():
            return
        # A session killed outright leaves its files, but not its lock.
        self._finished = self._removed or not session_alive(self._paths)

    def close(self) -> None:
        for fd in (self._file, self._watch, self._exit):
            if fd >= 0:
                os.close(fd)
        self._file = self._watch = self._exit = -1
        if self._events is not None:
            self._events.close()
            self._events = None

    def __enter__(self) -> "BufferFollower":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


class KeepAlive:
    """Fetches ``<id>_out`` every ``interval`` seconds and drops the batches, so that a
    front-end that only follows ``<id>_buf`` keeps the session alive.

    For an event loop: poll :meth:`fileno` (when not -1) for reading beside the
    follower, wake at :meth:`due_in` at the latest, and call :meth:`service`. The
    interval runs from the end of one fetch to the start of the next, so it must be
    shorter than the session's idle limit (the default is well inside the default
    limit). A keep-alive fetch takes a batch like any other: on a session that is
    kept alive this way, no other front-end should fetch.
    """

    def __init__(self, paths: SessionPaths, interval: float = KEEP_ALIVE_INTERVAL):
        self._fetch = OutputFetch(paths)
        self._interval = interval
        self._next = time.monotonic()
        self._scratch = bytearray()
        self.gone = False  # <id>_out has gone: the session has ended
        self.fetches = 0  # completed fetches

    def fileno(self) -> int:
        return self._fetch.fileno()

    def due_in(self, now: float) -> Optional[float]:
        """Seconds until :meth:`service` has something to do without an event."""
        if self.gone:
            return None
        if self._fetch.active:
            return max(0.0, self._fetch.started_at + FETCH_LIMIT - now)
        return max(0.0, self._next - now)

    def service(self, readable: bool) -> None:
        """Takes a batch that came (``readable``: poll said so) or starts a due fetch."""
        now = time.monotonic()
        if self.gone:
            return
        if self._fetch.active:
            # Only once poll has said so: before the session opens its end, a read
            # would see end-of-file at once and take the fetch for done.
            if readable and self._fetch.collect(self._scratch) is not Step.MORE:
                self._ended(now)
            elif now >= self._fetch.started_at + FETCH_LIMIT:
                self._fetch.stop()  # the session is gone, or killed outright
                self._ended(now)
        elif now >= self._next and not self._fetch.start():
            self.gone = True

    def _ended(self, now: float) -> None:
        self._scratch.clear()
        self.fetches += 1
        self._next = now + self._interval

    def close(self) -> None:
        self._fetch.stop()


class Output(NamedTuple):
    """Bytes of the transcript, from ``offset`` on."""

    offset: int
    data: bytes


class Skipped(NamedTuple):
    """The bytes from ``start`` to ``end`` were dropped from a bounded transcript before
    they were read."""

    start: int
    end: int


Event = Union[Output, Skipped]


class _FollowSteps:
    """The steps of a follow, for :class:`Follow` and its asyncio face
    (:class:`qorvel.aio.AsyncFollow`), which differ only in how they wait between
    two steps and how they keep the session alive.

    A step is :meth:`_read_step`, its :meth:`_events_of` handed out, then
    :meth:`_ends_here`; a face that goes on waits at most :meth:`_longest_wait`.
    """

    def __init__(
        self,
        paths: SessionPaths,
        offset: int = 0,
        *,
        keep_alive: bool = True,
        keep_alive_interval: float = KEEP_ALIVE_INTERVAL,
        timeout: Optional[float] = None,
        max_chunk: int = READ_BLOCK,
    ) -> None:
        self._skips: List[Skipped] = []
        self.follower = BufferFollower(
            paths, offset, on_skip=lambda start, end: self._skips.append(Skipped(start, end))
        )
        self._deadline = None if timeout is None else time.monotonic() + timeout
        self._max_chunk = max_chunk
        self.finished = False
        self.timed_out = False
        self._set_up_keep_alive(paths, keep_alive, keep_alive_interval)

    def _set_up_keep_alive(self, paths: SessionPaths, wanted: bool, interval: float) -> None:
        raise NotImplementedError

    @property
    def offset(self) -> int:
        return self.follower.offset

    def _read_step(self) -> bytes:
        """Reads what is stored now (the spans skipped on the way are queued)."""
        return self.follower.read_available(self._max_chunk)

    def _events_of(self, data: bytes) -> Iterator[Event]:
        """A step's events in the transcript's order: the skipped spans, then the
        bytes after them."""
        while self._skips:
            yield self._skips.pop(0)
        if data:
            yield Output(self.follower.offset - len(data), data)

    def _ends_here(self, data: bytes) -> bool:
        """Asked after a step's events were handed out: whether the follow is over,
        noted in :attr:`finished` or :attr:`timed_out`."""
        if not data and self.follower.finished:
            self.finished = True
            return True
        if self._deadline is not None and time.monotonic() >= self._deadline:
            self.timed_out = True
            return True
        return False

    def _longest_wait(self, now: float, *limits: Optional[float]) -> Optional[float]:
        """How long the wait for news may last: the deadline, the looks that no
        event prompts, and the face's own ``limits`` (None: no limit)."""
        known = [limit for limit in limits if limit is not None]
        if self._deadline is not None:
            known.append(self._deadline - now)
        if self.follower.application_gone:
            known.append(END_CHECK_STEP)
        if self.follower.stand_in:
            known.append(STAND_IN_STEP)
        return max(0.0, min(known)) if known else None


class Follow(_FollowSteps):
    """The transcript as events, with the keep-alive in the same loop.

    Iterate to get :class:`Output` and :class:`Skipped` events in the order of the
    transcript. The iteration ends when the session has ended and everything was read
    (:attr:`finished`), or when ``timeout`` seconds have passed since the start
    (:attr:`timed_out`); each step waits at most that long.
    """

    def _set_up_keep_alive(self, paths: SessionPaths, wanted: bool, interval: float) -> None:
        self.keep_alive = KeepAlive(paths, interval) if wanted else None

    def __iter__(self) -> Iterator[Event]:
        while True:
            data = self._read_step()
            yield from self._events_of(data)
            if self._ends_here(data):
                return
            self._wait(FLOW_PAUSE if data else None, watch_file=not data)

    def _wait(self, pause: Optional[float], watch_file: bool) -> None:
        now = time.monotonic()
        due = self.keep_alive.due_in(now) if self.keep_alive is not None else None
        timeout = self._longest_wait(now, pause, due)
        poller = select.poll()
        if watch_file:
            poller.register(self.follower.fileno(), select.POLLIN)
        fetch_fd = self.keep_alive.fileno() if self.keep_alive is not None else -1
        if fetch_fd >= 0:
            poller.register(fetch_fd, select.POLLIN)
        ready = {fd for fd, _ in poller.poll(None if timeout is None else timeout * 1000)}
        if self.keep_alive is not None:
            self.keep_alive.service(readable=fetch_fd >= 0 and fetch_fd in ready)

    def close(self) -> None:
        self.follower.close()
        if self.keep_alive is not None:
            self.keep_alive.close()

    def __enter__(self) -> "Follow":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


def follow(
    paths: SessionPaths,
    offset: int = 0,
    *,
    keep_alive: bool = True,
    keep_alive_interval: float = KEEP_ALIVE_INTERVAL,
    timeout: Optional[float] = None,
    max_chunk: int = READ_BLOCK,
) -> Follow:
    """Follows ``<id>_buf`` from ``offset``, keeping the session alive meanwhile.

    ``timeout`` None follows until the session ends. Raises ClientError when
    ``<id>_buf`` is missing or of the wrong kind. Use it as a context manager, so that
    its descriptors are closed::

        with qorvel.follow(paths) as events:
            for event in events:
                ...
    """
    return Follow(
        paths,
        offset,
        keep_alive=keep_alive,
        keep_alive_interval=keep_alive_interval,
        timeout=timeout,
        max_chunk=max_chunk,
    )


__all__ = [
    "BufferFollower",
    "Event",
    "Follow",
    "KeepAlive",
    "Output",
    "Skipped",
    "first_data_at",
    "follow",
    "read_kept",
]
