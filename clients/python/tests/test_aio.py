"""The asyncio face: followers, fetches and typing sharing one event loop."""

import asyncio
import os
import unittest

import qorvel

from .support import SessionTest

SHELL = ["env", "PS1=qv> ", "sh"]


class Asynchronous(SessionTest):
    def test_two_followers_and_a_fetch_share_one_event_loop(self) -> None:
        first = self.start(["seq", "1", "20000"], name="a")
        second = self.start(["sh", "-c", "sleep 0.5; seq 1 20000"], name="b")
        third = self.start(SHELL, name="c")

        async def collect(paths: qorvel.SessionPaths) -> bytes:
            async with qorvel.aio.follow(paths, timeout=20) as events:
                data = b"".join([event.data async for event in events])
            self.assertTrue(events.finished)
            return data

        async def prompt() -> bytes:
            joined = b""
            while b"qv> " not in joined:
                joined += (await qorvel.aio.fetch_batch(third.paths, 5)).data
            return joined

        async def together() -> list:
            return await asyncio.wait_for(
                asyncio.gather(collect(first.paths), collect(second.paths), prompt()), 30
            )

        wanted = "".join(f"{n}\n" for n in range(1, 20001)).encode()
        self.assertEqual(asyncio.run(together()), [wanted, wanted, b"qv> "])

    def test_a_cancelled_fetch_closes_its_descriptor(self) -> None:
        session = self.start(["sleep", "60"])
        before = len(os.listdir("/proc/self/fd"))

        async def cancelled() -> None:
            await qorvel.aio.fetch_batch(session.paths)  # the start's batch
            task = asyncio.ensure_future(qorvel.aio.fetch_batch(session.paths))
            await asyncio.sleep(0.2)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            got = await qorvel.aio.fetch_batch(session.paths, 0.2)
            self.assertEqual(got.status, qorvel.FetchStatus.TIMED_OUT)

        asyncio.run(cancelled())
        self.assertEqual(len(os.listdir("/proc/self/fd")), before)

    def test_typing_waits_in_the_loop(self) -> None:
        session = self.start(SHELL)

        async def echo() -> bytes:
            self.assertTrue(await qorvel.aio.type_bytes(session.paths, "echo as''ync\r"))
            joined = b""
            while b"async\n" not in joined:
                joined += (await qorvel.aio.fetch_batch(session.paths, 5)).data
            return joined

        self.assertIn(b"async\n", asyncio.run(asyncio.wait_for(echo(), 20)))


if __name__ == "__main__":
    unittest.main()
