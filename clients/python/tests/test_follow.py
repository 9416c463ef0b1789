"""Following the transcript against the real session program."""

import os
import unittest
from unittest import mock

import qorvel
from qorvel import _inotify

from .support import SessionTest, wait_until


class Following(SessionTest):
    def test_without_inotify_the_follower_looks_on_a_timer(self) -> None:
        session = self.start(["sh", "-c", "echo one; sleep 0.3; echo two"])
        with mock.patch.object(_inotify, "watch_file", side_effect=_inotify.NoWatch(28)):
            with qorvel.follow(session.paths, timeout=20) as events:
                self.assertTrue(events.follower.stand_in)
                data = b"".join(event.data for event in events)
        self.assertTrue(events.finished)
        self.assertEqual(data, b"one\ntwo\n")

    def test_a_follower_started_late_reads_from_its_offset(self) -> None:
        session = self.start(["sh", "-c", "printf 0123456789; exec sleep 60"], idle_limit=0)
        self.assertTrue(wait_until(lambda: os.stat(session.paths.buf).st_size >= 10, 10))
        with qorvel.BufferFollower(session.paths, 4) as follower:
            self.assertEqual(follower.read_available(), b"456789")
            self.assertEqual(follower.read_available(), b"")
            self.assertFalse(follower.finished)

    def test_a_missing_or_wrong_transcript_is_one_line(self) -> None:
        paths = qorvel.SessionPaths(self.path("s"))
        with self.assertRaises(qorvel.ClientError) as raised:
            qorvel.follow(paths)
        self.assertEqual(
            str(raised.exception), f"no session {paths.id} here ({paths.buf} does not exist)"
        )

    def test_no_descriptor_is_left_open_after_following(self) -> None:
        before = len(os.listdir("/proc/self/fd"))
        session = self.start(["seq", "1", "1000"])
        with qorvel.follow(session.paths, timeout=20) as events:
            for _ in events:
                pass
        self.assertEqual(len(os.listdir("/proc/self/fd")), before)


if __name__ == "__main__":
    unittest.main()
