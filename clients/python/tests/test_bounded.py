"""The bounded transcript's reader rule, on files with a punched prefix as a bounded
session's capture leaves them: no reader ever takes a hole's zeros for output."""

import io
import json
import os
import unittest
from typing import List, Tuple
from unittest import mock

import qorvel
from qorvel import follower as follow_module

from .support import SessionTest, punch_hole

MIB = 1 << 20
_PERIOD = bytes(range(33, 127))


def pattern(size: int, start: int = 0) -> bytes:
    """Printable bytes that tell their offset, so a hole's zeros would show."""
    first = start % len(_PERIOD)
    return (_PERIOD * (size // len(_PERIOD) + 2))[first : first + size]


class PunchedTranscript(SessionTest):
    """A transcript of 4 MiB whose first `punched` bytes were given back."""

    def make(self, size: int = 4 * MIB, punched: int = 2 * MIB) -> qorvel.SessionPaths:
        paths = qorvel.SessionPaths(self.path("b"))
        with open(paths.buf, "wb") as file:
            file.write(pattern(size))
            file.flush()
            if punched:
                punch_hole(file.fileno(), 0, punched)
        fd = os.open(paths.buf, os.O_RDONLY)
        try:
            if follow_module.first_data_at(fd, 0) != punched:
                self.skipTest("this file system does not report holes")
        finally:
            os.close(fd)
        return paths


class ReaderRule(PunchedTranscript):
    def test_a_read_in_the_hole_skips_to_the_first_kept_byte(self) -> None:
        paths = self.make()
        fd = os.open(paths.buf, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        cases = [
            # offset, length: start, kept bytes
            (0, 4096, 2 * MIB, b""),
            (MIB, MIB + 10, 2 * MIB, pattern(10, 2 * MIB)),
            (2 * MIB, 10, 2 * MIB, pattern(10, 2 * MIB)),
            (3 * MIB, 10, 3 * MIB, pattern(10, 3 * MIB)),
        ]
        for offset, length, start, kept in cases:
            with self.subTest(offset=offset):
                got_start, data, _ = follow_module.read_kept(fd, offset, length)
                self.assertEqual((got_start, data), (start, kept))

    def test_a_hole_punched_after_the_read_is_still_not_taken_for_output(self) -> None:
        # The capture may punch between the reader's read and its look: the look
        # after the read is what makes the rule safe.
        paths = self.make(punched=0)
        fd = os.open(paths.buf, os.O_RDWR)
        self.addCleanup(os.close, fd)
        real_pread = os.pread

        def pread_then_punch(file: int, length: int, offset: int) -> bytes:
            block = real_pread(file, length, offset)
            punch_hole(fd, 0, MIB)
            return block

        with mock.patch.object(follow_module.os, "pread", pread_then_punch):
            start, data, read = follow_module.read_kept(fd, 0, 2 * MIB)
        self.assertEqual((start, read), (MIB, 2 * MIB))
        self.assertEqual(data, pattern(MIB, MIB))


class FollowerAcrossTheHole(PunchedTranscript):
    def follow_all(self, offset: int) -> Tuple[List[Tuple[int, int]], bytes]:
        paths = self.make()
        skips: List[Tuple[int, int]] = []
        with qorvel.BufferFollower(paths, offset, on_skip=lambda a, b: skips.append((a, b))) as f:
            data = b""
            while True:
                block = f.read_available(MIB // 2)
                if not block:
                    break
                data += block
            self.assertEqual(f.skipped_bytes, sum(b - a for a, b in skips))
            self.assertEqual(f.offset, 4 * MIB)
        return skips, data

    def test_a_follower_far_behind_skips_exactly_the_dropped_span(self) -> None:
        for offset in [0, MIB, 2 * MIB - 1]:
            with self.subTest(offset=offset):
                skips, data = self.follow_all(offset)
                self.assertEqual(skips, [(offset, 2 * MIB)])
                self.assertEqual(data, pattern(2 * MIB, 2 * MIB))

    def test_a_follower_on_kept_bytes_skips_nothing(self) -> None:
        skips, data = self.follow_all(3 * MIB)
        self.assertEqual((skips, data), ([], pattern(MIB, 3 * MIB)))

    def test_the_iterator_tells_the_span_before_the_bytes_after_it(self) -> None:
        paths = self.make()
        with qorvel.follow(paths, keep_alive=False, timeout=0.5) as events:
            kinds = [type(event).__name__ for event in events]
        self.assertEqual(kinds[0], "Skipped")
        self.assertEqual(set(kinds[1:]), {"Output"})


class ExportOfAPunchedTranscript(PunchedTranscript):
    def test_the_export_holds_what_is_kept_and_says_how_much_was_dropped(self) -> None:
        paths = self.make()
        with open(paths.time, "w") as timing:
            timing.write("0.100000 1048576\n" * 4)
        out = io.StringIO()
        qorvel.export_asciicast(out, paths.buf, paths.time, size=(80, 24))
        lines = [json.loads(line) for line in out.getvalue().splitlines()]
        self.assertEqual(lines[0]["skipped_bytes"], 2 * MIB)
        self.assertEqual([event[0] for event in lines[1:]], [0.3, 0.4])
        text = "".join(event[2] for event in lines[1:])
        self.assertEqual(text.encode(), pattern(2 * MIB, 2 * MIB))


if __name__ == "__main__":
    unittest.main()
