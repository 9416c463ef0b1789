"""The client's parsing and formatting of sizes, transcript bounds and timing files."""

import unittest

import qorvel
from qorvel.errors import shown


class Sizes(unittest.TestCase):
    def test_parse_size(self) -> None:
        cases = [
            ("80x24", (80, 24)),
            ("1x1", (1, 1)),
            ("10000x10000", (10000, 10000)),
            ("0x24", None),
            ("80x10001", None),
            ("80X24", None),
            (" 80x24", None),
            ("80x24\n", None),
            ("+80x24", None),
            ("80x", None),
            ("x24", None),
            ("٨٠x24", None),  # digits of another script
        ]
        for text, wanted in cases:
            with self.subTest(text=text):
                self.assertEqual(qorvel.parse_size(text), wanted)

    def test_a_size_out_of_range_is_one_line_naming_the_bounds(self) -> None:
        for size in [(0, 24), (80, 10001), "80x0", (80.0, 24)]:
            with self.subTest(size=size), self.assertRaises(qorvel.ClientError) as raised:
                qorvel.send_size(qorvel.SessionPaths("/nonexistent/s"), size)
            self.assertIn("1..10000", str(raised.exception))
            self.assertNotIn("\n", str(raised.exception))


class TranscriptBounds(unittest.TestCase):
    def test_parse_buf_limit(self) -> None:
        cases = [
            (0, 0),
            ("0", 0),
            ("1M", 1 << 20),
            ("64M", 64 << 20),
            ("1048576", 1 << 20),
            ("2048K", 2 << 20),
            ("1024G", 1 << 40),
        ]
        for value, wanted in cases:
            with self.subTest(value=value):
                self.assertEqual(qorvel.parse_buf_limit(value), wanted)

    def test_values_the_session_would_refuse_are_refused_first(self) -> None:
        for value in ["1023K", 1048575, "1025G", "64m", "64MB", "", "-1M", "1.5M", True]:
            with self.subTest(value=value), self.assertRaises(qorvel.ClientError) as raised:
                qorvel.parse_buf_limit(value)  # type: ignore[arg-type]
            self.assertIn("1M to 1024G", str(raised.exception))


class TimingFiles(unittest.TestCase):
    def test_lines_give_times_offsets_and_lengths(self) -> None:
        entries = qorvel.parse_timing(b"0.010000 3\n0.400000 2\n1.5 5\n")
        self.assertEqual([e.offset for e in entries], [0, 3, 5])
        self.assertEqual([e.length for e in entries], [3, 2, 5])
        self.assertEqual([e.time for e in entries], [0.01, 0.41, 1.91])
        self.assertEqual(entries[1].delay, 0.4)

    def test_a_line_being_written_is_left_out(self) -> None:
        self.assertEqual(len(qorvel.parse_timing(b"0.010000 3\n0.40")), 1)
        self.assertEqual(qorvel.parse_timing(b""), [])

    def test_times_do_not_drift_over_many_lines(self) -> None:
        entries = qorvel.parse_timing(b"0.000001 1\n" * 100_000)
        self.assertEqual(entries[-1].time, 0.1)  # a float sum of the delays is not

    def test_a_malformed_line_is_named(self) -> None:
        for text in [b"0.1 3\nx 2\n", b"0.1 3\n0.2\n", b"0.1 3\n0.2 -1\n", b"0.1 3\n0.2 2 1\n"]:
            with self.subTest(text=text), self.assertRaises(qorvel.ClientError) as raised:
                qorvel.parse_timing(text, "t_time")
            self.assertEqual(str(raised.exception), "t_time: line 2 is not 'SECONDS LENGTH'")


class Names(unittest.TestCase):
    def test_control_characters_are_shown_as_question_marks(self) -> None:
        self.assertEqual(shown("a\nb\x1b[31m\x7f"), "a?b?[31m?")
        self.assertEqual(shown("caf\udce9"), "caf\ufffd")  # a name that is not UTF-8

    def test_session_paths(self) -> None:
        cases = [
            ("s1", ".", "s1"),
            ("/s1", "/", "s1"),
            ("a/b/s1", "a/b", "s1"),
        ]
        for session_id, directory, name in cases:
            with self.subTest(session_id=session_id):
                paths = qorvel.SessionPaths(session_id)
                self.assertEqual((paths.dir, paths.name), (directory, name))
                self.assertEqual(
                    [paths.pid, paths.buf, paths.time, paths.out, paths.ctl, paths.in_],
                    [session_id + suffix for suffix in qorvel.protocol.SUFFIXES],
                )
        for bad in ["", "dir/"]:
            with self.subTest(bad=bad), self.assertRaises(qorvel.ClientError):
                qorvel.SessionPaths(bad)


if __name__ == "__main__":
    unittest.main()
