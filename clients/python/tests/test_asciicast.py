"""The asciicast v2 writer: one stream of text across blocks, the resizes in their
place, and a file the distribution's player reads back as the transcript."""

import io
import json
import os
import pty
import shutil
import tempfile
import time
import unittest
from typing import Any, List

import qorvel


def events_of(out: io.StringIO) -> List[Any]:
    return [json.loads(line) for line in out.getvalue().splitlines()]


class Writer(unittest.TestCase):
    def record(self, blocks: List[bytes], **header: Any) -> List[Any]:
        out = io.StringIO()
        writer = qorvel.AsciicastWriter(out, (90, 20), **header)
        for number, block in enumerate(blocks):
            writer.output(0.5 * number, block)
        writer.finish()
        return events_of(out)

    def test_text_is_one_stream_across_blocks(self) -> None:
        euro = "€".encode()
        cases = [
            # blocks, the texts of the events
            ([b"one", euro[:1], euro[1:] + b"!"], ["one", "€!"]),
            ([euro[:2], euro[2:]], ["€"]),
            ([b"a\xffb"], ["a\ufffdb"]),
            ([b"a\xe2\x82", b"b"], ["a", "\ufffdb"]),  # a sequence cut short by a new one
            ([b"tail\xe2\x82"], ["tail", "\ufffd"]),  # incomplete at the end
            ([b"\xed\xa0\x80"], ["\ufffd\ufffd\ufffd"]),  # an encoded surrogate
        ]
        for blocks, texts in cases:
            with self.subTest(blocks=blocks):
                events = self.record(blocks)[1:]
                self.assertEqual([event[2] for event in events], texts)
                self.assertTrue(all(event[1] == "o" for event in events))

    def test_the_header_says_size_start_and_what_was_dropped(self) -> None:
        cases = [
            ({}, {"version": 2, "width": 90, "height": 20}),
            ({"timestamp": 1700000000.7}, {"timestamp": 1700000000}),
            ({"skipped_bytes": 5 << 20}, {"skipped_bytes": 5 << 20}),
        ]
        for options, wanted in cases:
            with self.subTest(options=options):
                header = self.record([], **options)[0]
                self.assertLessEqual(wanted.items(), header.items())
        self.assertNotIn("skipped_bytes", self.record([])[0])

    def test_resizes_fall_between_the_blocks_by_time(self) -> None:
        paths_dir = tempfile.mkdtemp(prefix="qorvel-python-")
        self.addCleanup(shutil.rmtree, paths_dir)
        transcript, timing = os.path.join(paths_dir, "t_buf"), os.path.join(paths_dir, "t_time")
        with open(transcript, "wb") as file:
            file.write(b"abcdef")
        with open(timing, "w") as file:
            file.write("0.100000 2\n0.400000 2\n0.500000 2\n")
        out = io.StringIO()
        qorvel.export_asciicast(
            out, transcript, timing, size="80x24", resizes=[(2.0, (10, 5)), (0.3, "100x30")]
        )
        self.assertEqual(
            events_of(out)[1:],
            [
                [0.1, "o", "ab"],
                [0.3, "r", "100x30"],
                [0.5, "o", "cd"],
                [1.0, "o", "ef"],
                [2.0, "r", "10x5"],
            ],
        )


@unittest.skipUnless(shutil.which("asciinema"), "asciinema is not installed")
class DistributionPlayer(unittest.TestCase):
    def test_asciinema_cat_gives_back_the_transcript(self) -> None:
        transcript = "plain, ünïcödé €, \x1b[1mbold\x1b[0m\r\n".encode() * 50
        scratch = tempfile.mkdtemp(prefix="qorvel-python-")
        self.addCleanup(shutil.rmtree, scratch)
        cast = os.path.join(scratch, "s.cast")
        with open(cast, "w", encoding="utf-8") as out:
            writer = qorvel.AsciicastWriter(out, (80, 24), timestamp=time.time())
            for at in range(0, len(transcript), 7):  # blocks that split characters
                writer.output(at / 1e4, transcript[at : at + 7])
            writer.finish()
        self.assertEqual(self.cat(cast), transcript)

    def cat(self, cast: str) -> bytes:
        # It prints through the terminal it is given, which it puts in raw mode.
        pid, master = pty.fork()
        if pid == 0:
            os.execvp("asciinema", ["asciinema", "cat", cast])
        got = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                block = os.read(master, 65536)
            except OSError:  # EIO: the other side has gone
                break
            if not block:
                break
            got += block
        os.close(master)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, got[-300:])
        return got


if __name__ == "__main__":
    unittest.main()
