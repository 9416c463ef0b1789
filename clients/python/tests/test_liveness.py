"""Liveness from the lock on <id>_pid, the pid line, the per-user directory, listing."""

import fcntl
import os
import stat
import threading
import unittest

import qorvel
from qorvel import liveness

from .support import SessionTest, wait_until

F_OFD_SETLK = getattr(fcntl, "F_OFD_SETLK", 37)


def hold_lock(fd: int) -> None:
    """Takes an open-file-description write lock on the whole file, as a session's main
    process does."""
    lock = liveness._Flock(l_type=fcntl.F_WRLCK, l_whence=os.SEEK_SET)
    fcntl.fcntl(fd, F_OFD_SETLK, bytes(lock))


class Lock(SessionTest):
    def test_alive_exactly_while_the_lock_is_held(self) -> None:
        paths = qorvel.SessionPaths(self.path("s"))
        self.assertFalse(qorvel.session_alive(paths))  # no pid file
        fd = os.open(paths.pid, os.O_CREAT | os.O_RDWR, 0o600)
        self.assertFalse(qorvel.session_alive(paths))  # a leftover nobody holds
        hold_lock(fd)
        self.assertTrue(qorvel.session_alive(paths))
        os.close(fd)
        self.assertFalse(qorvel.session_alive(paths))

    def test_the_query_leaves_a_lock_of_this_process_alone(self) -> None:
        # An open-file-description lock is the description's, not the process's: a
        # process sees its own too, and querying it does not release it.
        paths = qorvel.SessionPaths(self.path("s"))
        fd = os.open(paths.pid, os.O_CREAT | os.O_RDWR, 0o600)
        self.addCleanup(os.close, fd)
        hold_lock(fd)
        for _ in range(3):
            self.assertTrue(qorvel.session_alive(paths))

    def test_a_fifo_at_the_pid_name_neither_hangs_nor_counts(self) -> None:
        paths = qorvel.SessionPaths(self.path("s"))
        os.mkfifo(paths.pid, 0o600)
        result = []
        worker = threading.Thread(
            target=lambda: result.append(
                (qorvel.session_alive(paths), qorvel.read_session_pid(paths))
            ),
            daemon=True,
        )
        worker.start()
        worker.join(5)
        self.assertEqual(result, [(False, None)])


class PidLine(SessionTest):
    def test_read_session_pid(self) -> None:
        cases = [
            (b"1234\n", 1234),
            (b"1234", None),  # not completely written
            (b"", None),
            (b"0\n", None),
            (b"-5\n", None),
            (b" 12\n", None),
            (b"12x\n", None),
            (b"1073741824\n", None),
            (b"99999999999999999999\n", None),
        ]
        paths = qorvel.SessionPaths(self.path("s"))
        for text, wanted in cases:
            with self.subTest(text=text):
                with open(paths.pid, "wb") as file:
                    file.write(text)
                self.assertEqual(qorvel.read_session_pid(paths), wanted)

    def test_a_symbolic_link_at_the_pid_name_is_not_followed(self) -> None:
        paths = qorvel.SessionPaths(self.path("s"))
        with open(self.path("elsewhere"), "w") as file:
            file.write("1234\n")
        os.symlink(self.path("elsewhere"), paths.pid)
        self.assertIsNone(qorvel.read_session_pid(paths))


class UserDirectory(SessionTest):
    def setUp(self) -> None:
        super().setUp()
        old = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = self.dir
        self.addCleanup(
            lambda: os.environ.__setitem__("XDG_RUNTIME_DIR", old)
            if old is not None
            else os.environ.pop("XDG_RUNTIME_DIR", None)
        )
        self.user_dir = os.path.join(self.dir, "qorvel")

    def test_made_private_and_located_in(self) -> None:
        self.assertEqual(qorvel.user_session_dir_path(), self.user_dir)
        self.assertEqual(qorvel.locate_session("work").id, os.path.join(self.user_dir, "work"))
        self.assertEqual(stat.S_IMODE(os.stat(self.user_dir).st_mode), 0o700)
        self.assertEqual(qorvel.locate_session("a/b").id, "a/b")  # a path is used as given

    def test_an_open_directory_of_ones_own_is_closed(self) -> None:
        os.mkdir(self.user_dir, 0o755)
        os.chmod(self.user_dir, 0o755)
        qorvel.ensure_user_session_dir()
        self.assertEqual(stat.S_IMODE(os.stat(self.user_dir).st_mode), 0o700)

    def test_something_else_at_its_name_is_refused(self) -> None:
        cases = [
            (lambda: os.symlink(self.path("elsewhere"), self.user_dir), "is a symbolic link"),
            (lambda: open(self.user_dir, "w").close(), "is not a directory"),
        ]
        for make, message in cases:
            with self.subTest(message=message):
                make()
                with self.assertRaises(qorvel.ClientError) as raised:
                    qorvel.locate_session("s")
                self.assertIn(message, str(raised.exception))
                os.unlink(self.user_dir)

    def test_without_xdg_runtime_dir_it_lies_in_tmp(self) -> None:
        os.environ["XDG_RUNTIME_DIR"] = "relative/path"
        self.assertEqual(qorvel.user_session_dir_path(), f"/tmp/qorvel-{os.getuid()}")


class Listing(SessionTest):
    def test_only_live_sessions_are_listed(self) -> None:
        session = self.start(["sleep", "60"], name="live", idle_limit=0)
        # Until the exec, the application's command line is the session program's.
        app = session.app_pid
        self.assertTrue(wait_until(lambda: open(f"/proc/{app}/comm").read() == "sleep\n", 5))
        with open(self.path("left_pid"), "w") as file:
            file.write("1\n")  # a leftover nobody holds
        os.mkfifo(self.path("fifo_pid"))
        os.mkdir(self.path("dir_pid"))
        found = qorvel.list_sessions(self.dir)
        self.assertEqual([info.paths.name for info in found], ["live"])
        self.assertEqual(found[0].application, "sleep 60")
        self.assertGreater(found[0].pid, 0)

    def test_an_unreadable_directory_is_one_line(self) -> None:
        with self.assertRaises(qorvel.ClientError) as raised:
            qorvel.list_sessions(self.path("missing"))
        self.assertIn(
            "missing: cannot list the sessions: No such file or directory", str(raised.exception)
        )


if __name__ == "__main__":
    unittest.main()
