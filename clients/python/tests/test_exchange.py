"""Fetching and typing against the real session program, each within its deadline."""

import os
import time
import unittest

import qorvel

from .support import SessionTest, wait_until

SHELL = ["env", "PS1=qv> ", "sh"]
NOT_READING = ["sh", "-c", "stty -icanon -echo; echo ready; exec sleep 60"]


class FetchAndType(SessionTest):
    def test_a_fetch_waits_no_longer_than_its_deadline(self) -> None:
        session = self.start(["sleep", "60"])
        qorvel.fetch_batch(session.paths)  # whatever came at the start
        began = time.monotonic()
        got = qorvel.fetch_batch(session.paths, 0.3)
        self.assertEqual(got.status, qorvel.FetchStatus.TIMED_OUT)
        self.assertLess(time.monotonic() - began, 2)

    def test_typing_into_a_session_that_does_not_read_stops_at_the_deadline(self) -> None:
        # Not in canonical mode, so that the terminal holds input back instead of
        # dropping what overflows a line.
        session = self.start(NOT_READING)
        self.fetch_until(session.paths, b"ready")
        began = time.monotonic()
        self.assertFalse(qorvel.type_bytes(session.paths, b"x" * (1 << 20), timeout=0.5))
        self.assertLess(time.monotonic() - began, 3)

    def test_an_input_writer_sends_queued_keys_in_order(self) -> None:
        session = self.start(SHELL)
        self.fetch_until(session.paths, b"qv> ")
        with qorvel.InputWriter(session.paths) as keys:
            for key in "echo k''eys\r":
                keys.queue(key)
            self.assertTrue(keys.flush())
            self.assertFalse(keys.has_pending)
        self.assertIn(b"keys\n", self.fetch_until(session.paths, b"keys\n"))

    def test_after_the_end_everything_says_gone(self) -> None:
        session = self.start(["true"])
        self.assertTrue(wait_until(lambda: not os.path.lexists(session.paths.pid), 15))
        self.assertEqual(qorvel.fetch_batch(session.paths).status, qorvel.FetchStatus.GONE)
        self.assertFalse(qorvel.type_bytes(session.paths, "x"))
        self.assertFalse(qorvel.send_size(session.paths, (80, 24)))
        with self.assertRaises(qorvel.ClientError) as raised:
            qorvel.InputWriter(session.paths)
        self.assertIn("is not running", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
