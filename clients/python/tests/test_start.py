"""Starting sessions: refused starts, the signals and descriptors the session program
starts with, the options."""

import os
import signal
import time
import unittest

import qorvel

from .support import PROGRAM, SessionTest, wait_until

SHELL = ["env", "PS1=qv> ", "sh"]


def signal_mask_field(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    raise AssertionError(f"no {field} for {pid}")


class Start(SessionTest):
    def test_refused_starts_are_one_line_and_leave_nothing(self) -> None:
        script = self.path("refuses")
        with open(script, "w") as file:
            file.write("#!/bin/sh\necho 'failed - something is wrong' >&2\nexit 1\n")
        os.chmod(script, 0o755)
        cases = [
            ({"app": []}, "no application to start in session"),
            ({"app": ["no-such-program-here"]}, "cannot run no-such-program-here: no such program"),
            ({"size": (0, 24)}, "bad terminal size 0x24"),
            ({"idle_limit": -1}, "bad idle limit -1"),
            ({"idle_limit": 2000001}, "bad idle limit 2000001"),
            ({"buf_limit": "12"}, "bad transcript limit 12"),
            ({"program": self.path("missing")}, "cannot find the session program"),
            ({"program": script}, "cannot start session"),
            ({"environment": {"QORVEL_SIZE": "0x0"}}, "failed - QORVEL_SIZE must be COLSxROWS"),
        ]
        for options, message in cases:
            with self.subTest(message=message):
                app = options.pop("app", ["true"])
                options.setdefault("program", PROGRAM)
                with self.assertRaises(qorvel.ClientError) as raised:
                    qorvel.start_session(qorvel.SessionPaths(self.path("s")), app, **options)
                self.assertIn(message, str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))
                self.assertEqual(sorted(os.listdir(self.dir)), ["refuses"])

    def test_a_start_that_is_never_ready_ends_what_it_started(self) -> None:
        script = self.path("never-ready")
        with open(script, "w") as file:
            file.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(script, 0o755)
        began = time.monotonic()
        with self.assertRaises(qorvel.ClientError) as raised:
            qorvel.start_session(
                qorvel.SessionPaths(self.path("s")), ["true"], program=script, ready_timeout=0.3
            )
        self.assertIn("it was not ready within 0.3 s", str(raised.exception))
        self.assertLess(time.monotonic() - began, 5)
        with self.assertRaises(ChildProcessError):
            os.waitpid(-1, os.WNOHANG)  # reaped: nothing of it is left

    def test_the_session_program_gets_default_signals_and_no_descriptor_of_ours(self) -> None:
        # A front-end started from a script with '&' ignores SIGINT; a web server may
        # block signals in its threads or hold descriptors it left inheritable.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        self.addCleanup(signal.pthread_sigmask, signal.SIG_UNBLOCK, {signal.SIGUSR1})
        kept = os.open(os.devnull, os.O_RDONLY)
        os.set_inheritable(kept, True)
        self.addCleanup(os.close, kept)
        session = self.start(["sleep", "60"], idle_limit=0)
        ignored = signal_mask_field(session.pid, "SigIgn")
        # SIGINT ignored here by the test, SIGPIPE by the interpreter itself.
        for number in (signal.SIGINT, signal.SIGPIPE):
            self.assertEqual(ignored & (1 << (number - 1)), 0, signal.Signals(number).name)
        # The main process blocks its own signals; the application gets the mask the
        # session program was started with.
        app = session.app_pid
        # Once it runs the application: the terminal worker unblocks just before the exec.
        self.assertTrue(wait_until(lambda: open(f"/proc/{app}/comm").read() == "sleep\n", 5))
        self.assertEqual(signal_mask_field(app, "SigBlk") & (1 << (signal.SIGUSR1 - 1)), 0)
        target = os.path.realpath(os.devnull)
        held = [
            os.readlink(f"/proc/{session.pid}/fd/{fd}")
            for fd in os.listdir(f"/proc/{session.pid}/fd")
        ]
        self.assertEqual(held.count(target), 2)  # its standard input and output, not ours
        self.assertEqual(os.getpgid(session.pid), session.pid)
        self.assertEqual(os.getsid(session.pid), session.pid)

    def test_options_reach_the_session(self) -> None:
        session = self.start(SHELL, size=(100, 30), environment={"TERM": "dumb-test"})
        paths = session.paths
        qorvel.type_bytes(paths, "stty size; echo $TERM\r")
        self.assertIn(b"30 100\ndumb-test\n", self.fetch_until(paths, b"dumb-test\n"))
        self.assertTrue(qorvel.session_alive(paths))
        with self.assertRaises(qorvel.ClientError) as raised:
            self.start(SHELL)
        self.assertIn("is already running", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
