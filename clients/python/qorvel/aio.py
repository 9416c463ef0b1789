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
from typing import AsyncGenerator, AsyncIterator, Optional

from ._opening import open_fifo_for_writing
from .fetch import FETCH_LIMIT, FetchResult, FetchStatus, OutputFetch, Step
from .follower import FLOW_PAUSE, KEEP_ALIVE_INTERVAL, READ_BLOCK, Event, _FollowSteps

# Named here as they always were, for code that takes the events' types (and the
# follower's) from this module.
from .follower import (  # noqa: F401
    END_CHECK_STEP,
    STAND_IN_STEP,
    BufferFollower,
    Output,
    Skipped,
)
from .input import TYPE_LIMIT, Bytes, _Typing
from .paths import SessionPaths


def _settle(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


async def fetch_batch(paths: SessionPaths, timeout: float = FETCH_LIMIT) -> FetchResult:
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
    try:
        typing = _Typing(fd, data, timeout)
        while True:
            written = typing.write()
            if written is not None:
                return written
            room: "asyncio.Future[None]" = loop.create_future()
            loop.add_writer(fd, _settle, room)
            try:
                await asyncio.wait_for(room, max(0.0, typing.time_left()))
            except asyncio.TimeoutError:
                return False
            finally:
                loop.remove_writer(fd)
    finally:
        os.close(fd)


class AsyncFollow(_FollowSteps):
    """The transcript as events in an ``async for``, as :class:`qorvel.Follow`, with the
    keep-alive fetches as a task of the same loop."""

    def _set_up_keep_alive(self, paths: SessionPaths, wanted: bool, interval: float) -> None:
        self._paths = paths
        self._keep_alive = wanted
        self._interval = interval
        self.keep_alive_fetches = 0
        self._generator: Optional[AsyncGenerator[Event, None]] = None

    def __aiter__(self) -> AsyncIterator[Event]:
        if self._generator is None:
            self._generator = self._events()
        return self._generator

    async def _events(self) -> AsyncGenerator[Event, None]:
        loop = asyncio.get_running_loop()
        keeper = loop.create_task(self._keep_alive_loop()) if self._keep_alive else None
        try:
            while True:
                data = self._read_step()
                for event in self._events_of(data):
                    yield event
                if self._ends_here(data):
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
        fd = self.follower.fileno()
        woken: "asyncio.Future[None]" = loop.create_future()
        # Watched only while waiting: the descriptor stays readable while output
        # flows, and a level-triggered watch would spin the loop.
        loop.add_reader(fd, _settle, woken)
        try:
            await asyncio.wait_for(woken, self._longest_wait(time.monotonic()))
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
    keep_alive_interval: float = KEEP_ALIVE_INTERVAL,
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
