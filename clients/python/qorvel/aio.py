"""The asyncio face of the client: a fetch, typing and a follower that wait in the
event loop (its selector) instead of blocking it.

Every descriptor is watched only while a call waits on it, and the follower's
keep-alive fetches run as a task of the same loop::

    async with qorvel.aio.follow(paths) as events:
        async for event in events:
            ...
"""

import asyncio
import contextlib
import os
import time
from typing import AsyncGenerator, AsyncIterator, List, Optional

from . import protocol
from ._fifo import open_fifo_for_writing
from .fetch import FetchResult, FetchStatus, OutputFetch, Step
from .follower import (
    END_CHECK_STEP,
    FLOW_PAUSE,
    READ_BLOCK,
    STAND_IN_STEP,
    BufferFollower,
    Event,
    Output,
    Skipped,
)
from .input import TYPE_LIMIT, Bytes, _as_bytes
from .paths import SessionPaths


def _settle(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


async def fetch_batch(paths: SessionPaths, timeout: float = protocol.FETCH_LIMIT) -> FetchResult:
    """One fetch of ``<id>_out`` with a deadline of ``timeout`` seconds, as
    :func:`qorvel.fetch_batch`. Cancelling it closes the fetch; what it did not read
    comes with the next one."""
    fetch = OutputFetch(paths)
    if not fetch.start():
        return FetchResult(FetchStatus.GONE, b"")
    loop = asyncio.get_running_loop()
    fd = fetch.fileno()
    data = bytearray()
    done: "asyncio.Future[Step]" = loop.create_future()

    def take() -> None:
        # Off the selector before collect() may close the descriptor.
        loop.remove_reader(fd)
        step = fetch.collect(data)
        if step is Step.MORE:
            loop.add_reader(fd, take)
        elif not done.done():
            done.set_result(step)

    loop.add_reader(fd, take)
    try:
        step = await asyncio.wait_for(done, timeout)
    except asyncio.TimeoutError:
        return FetchResult(FetchStatus.TIMED_OUT, bytes(data))
    finally:
        if fetch.active:
            loop.remove_reader(fd)
            fetch.stop()
    status = FetchStatus.BATCH if step is Step.COMPLETE else FetchStatus.GONE
    return FetchResult(status, bytes(data))


async def type_bytes(paths: SessionPaths, data: Bytes, timeout: float = TYPE_LIMIT) -> bool:
    """Types ``data`` into the session, as :func:`qorvel.type_bytes`, waiting for room
    in the event loop."""
    fd = open_fifo_for_writing(paths.in_)
    if fd is None:
        return False
    loop = asyncio.get_running_loop()
    view = memoryview(_as_bytes(data))
    deadline = time.monotonic() + timeout
    try:
        while view:
            try:
                view = view[os.write(fd, view) :]
                continue
            except BlockingIOError:
                pass
            except OSError:
                return False  # nobody reads any more: the session has ended
            room: "asyncio.Future[None]" = loop.create_future()
            loop.add_writer(fd, _settle, room)
            try:
                await asyncio.wait_for(room, max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                return False
            finally:
                loop.remove_writer(fd)
        return True
    finally:
        os.close(fd)


class AsyncFollow:
    """The transcript as events in an ``async for``, as :class:`qorvel.Follow`, with the
    keep-alive fetches as a task of the same loop."""

    def __init__(
        self,
        paths: SessionPaths,
        offset: int = 0,
        *,
        keep_alive: bool = True,
        keep_alive_interval: float = protocol.KEEP_ALIVE_INTERVAL,
        timeout: Optional[float] = None,
        max_chunk: int = READ_BLOCK,
    ) -> None:
        self._paths = paths
        self._skips: List[Skipped] = []
        self.follower = BufferFollower(
            paths, offset, on_skip=lambda start, end: self._skips.append(Skipped(start, end))
        )
        self._keep_alive = keep_alive
        self._interval = keep_alive_interval
        self._deadline = None if timeout is None else time.monotonic() + timeout
        self._max_chunk = max_chunk
        self.finished = False
        self.timed_out = False
        self.keep_alive_fetches = 0
        self._generator: Optional[AsyncGenerator[Event, None]] = None

    @property
    def offset(self) -> int:
        return self.follower.offset

    def __aiter__(self) -> AsyncIterator[Event]:
        if self._generator is None:
            self._generator = self._events()
        return self._generator

    async def _events(self) -> AsyncGenerator[Event, None]:
        loop = asyncio.get_running_loop()
        keeper = loop.create_task(self._keep_alive_loop()) if self._keep_alive else None
        try:
            while True:
                data = self.follower.read_available(self._max_chunk)
                while self._skips:
                    yield self._skips.pop(0)
                if data:
                    yield Output(self.follower.offset - len(data), data)
                elif self.follower.finished:
                    self.finished = True
                    return
                if self._deadline is not None and time.monotonic() >= self._deadline:
                    self.timed_out = True
                    return
                if data:
                    await asyncio.sleep(FLOW_PAUSE)
                else:
                    await self._news(loop)
        finally:
            if keeper is not None:
                keeper.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await keeper

    async def _news(self, loop: asyncio.AbstractEventLoop) -> None:
        limits = []
        if self._deadline is not None:
            limits.append(max(0.0, self._deadline - time.monotonic()))
        if self.follower.application_gone:
            limits.append(END_CHECK_STEP)
        if self.follower.stand_in:
            limits.append(STAND_IN_STEP)
        fd = self.follower.fileno()
        woken: "asyncio.Future[None]" = loop.create_future()
        # Watched only while waiting: the descriptor stays readable while output
        # flows, and a level-triggered watch would spin the loop.
        loop.add_reader(fd, _settle, woken)
        try:
            await asyncio.wait_for(woken, min(limits) if limits else None)
        except asyncio.TimeoutError:
            pass
        finally:
            loop.remove_reader(fd)

    async def _keep_alive_loop(self) -> None:
        while True:
            result = await fetch_batch(self._paths)
            if result.status is FetchStatus.GONE:
                return
            self.keep_alive_fetches += 1
            await asyncio.sleep(self._interval)

    async def aclose(self) -> None:
        """Stops the keep-alive and closes the follower's descriptors."""
        if self._generator is not None:
            await self._generator.aclose()
        self.follower.close()

    async def __aenter__(self) -> "AsyncFollow":
        return self

    async def __aexit__(self, *_: object) -> None:
        await self.aclose()


def follow(
    paths: SessionPaths,
    offset: int = 0,
    *,
    keep_alive: bool = True,
    keep_alive_interval: float = protocol.KEEP_ALIVE_INTERVAL,
    timeout: Optional[float] = None,
    max_chunk: int = READ_BLOCK,
) -> AsyncFollow:
    """Follows ``<id>_buf`` from ``offset`` in the event loop, keeping the session alive.

    Raises ClientError when ``<id>_buf`` is missing or of the wrong kind.
    """
    return AsyncFollow(
        paths,
        offset,
        keep_alive=keep_alive,
        keep_alive_interval=keep_alive_interval,
        timeout=timeout,
        max_chunk=max_chunk,
    )
