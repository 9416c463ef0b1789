"""The live sessions of a directory."""

import os
import stat
from typing import List, NamedTuple

from .errors import fail_with, shown
from .liveness import read_session_pid, session_alive
from .paths import SessionPaths

_PID_SUFFIX = "_pid"


class SessionInfo(NamedTuple):
    paths: SessionPaths  # paths.name is the id within the directory
    pid: int  # the application's pid; 0 when <id>_pid could not be read
    # The application's command line from /proc/<pid>/cmdline, words joined by
    # spaces, control characters as '?'; empty when it cannot be read.
    application: str
    started: float  # when the session wrote <id>_pid (seconds since the epoch)


def _command_line_of(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            words = file.read(65536)
    except OSError:
        return ""
    return shown(words.rstrip(b"\0").replace(b"\0", b" "))


def _id_in(directory: str, name: str) -> str:
    if directory == ".":
        return name
    return directory + name if directory.endswith("/") else f"{directory}/{name}"


def list_sessions(directory: str) -> List[SessionInfo]:
    """The live sessions (:func:`session_alive`) whose files lie in ``directory``, sorted
    by name. Raises ClientError when the directory cannot be read."""
    try:
        names = os.listdir(directory)
    except OSError as error:
        raise fail_with(directory, "cannot list the sessions", error.errno or 0) from None
    found = []
    for file in names:
        if len(file) <= len(_PID_SUFFIX) or not file.endswith(_PID_SUFFIX):
            continue
        paths = SessionPaths(_id_in(directory, file[: -len(_PID_SUFFIX)]))
        try:
            pid_file = os.lstat(paths.pid)
        except OSError:
            continue
        if not stat.S_ISREG(pid_file.st_mode) or not session_alive(paths):
            continue
        pid = read_session_pid(paths) or 0
        found.append(
            SessionInfo(paths, pid, _command_line_of(pid) if pid else "", pid_file.st_mtime)
        )
    return sorted(found, key=lambda info: info.paths.name)
