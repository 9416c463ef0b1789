"""What the Python client's tests share: a scratch directory per test and sessions of
the real session program, each ended (with everything it started) when the test ends."""

import ctypes
import os
import shutil
import signal
import tempfile
import time
import unittest
from typing import Callable, List, Sequence

import qorvel

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.environ.get("SESSION_PROGRAM") or os.path.join(
    HERE, "..", "..", "..", "build", "dev", "qorvel"
)

FALLOC_FL_KEEP_SIZE = 0x01
FALLOC_FL_PUNCH_HOLE = 0x02
_libc = ctypes.CDLL(None, use_errno=True)
_libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]


def punch_hole(fd: int, offset: int, length: int) -> None:
    """Gives [offset, offset + length) of the file back to the disk, as a bounded
    transcript's capture does."""
    if _libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0:
        raise OSError(ctypes.get_errno(), "fallocate")


def wait_until(condition: Callable[[], bool], timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


class SessionTest(unittest.TestCase):
    """A test with a scratch directory; sessions it starts are killed at its end."""

    def setUp(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="qorvel-python-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.started: List[qorvel.StartedSession] = []
        self.addCleanup(self.end_sessions)

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def start(
        self, app: Sequence[str], name: str = "s", **options: object
    ) -> qorvel.StartedSession:
        session = qorvel.start_session(
            qorvel.SessionPaths(self.path(name)), app, program=PROGRAM, **options
        )
        self.started.append(session)
        return session

    def end_sessions(self) -> None:
        for session in self.started:
            for group in (session.app_pid, session.pid):
                if group:
                    try:
                        os.killpg(group, signal.SIGKILL)
                    except (ProcessLookupError, PermissionError):
                        pass
            session.wait(5)

    def fetch_until(self, paths: qorvel.SessionPaths, text: bytes, timeout: float = 10) -> bytes:
        joined = b""
        deadline = time.monotonic() + timeout
        while text not in joined and time.monotonic() < deadline:
            got = qorvel.fetch_batch(paths, 3)
            joined += got.data
            if got.status is qorvel.FetchStatus.GONE:
                break
        return joined
