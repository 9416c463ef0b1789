"""The one exception of the client and the helpers that build its messages."""

import errno
import os
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]


class ClientError(Exception):
    """A failure the user caused or can act on.

    ``str(error)`` is one line, ready to print after the program's name; control
    characters of names are shown as ``?``. Expected outcomes of talking to a session
    that may end at any moment (it is gone, a deadline passed) are return values
    instead, as in the C++ library.
    """


def shown(text: Union[str, bytes]) -> str:
    """``text`` for a one-line message: control characters as ``?``."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    else:
        text = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    return "".join("?" if ord(c) < 0x20 or c == "\x7f" else c for c in text)


def fail_with(path: str, what: str, err: int) -> "ClientError":
    """``PATH: WHAT: REASON`` for an OS error number."""
    return ClientError(f"{shown(path)}: {what}: {os.strerror(err)}")


def symlink_refused(path: str) -> ClientError:
    return ClientError(f"{shown(path)}: is a symbolic link; session files are never followed")


def not_a_fifo(path: str) -> ClientError:
    return ClientError(f"{shown(path)}: is not a FIFO, so not a session file")


def not_a_regular_file(path: str) -> ClientError:
    return ClientError(f"{shown(path)}: is not a regular file, so not a session file")


def no_session(session_id: str, path: str) -> ClientError:
    return ClientError(f"no session {shown(session_id)} here ({shown(path)} does not exist)")


def open_error(path: str, error: OSError, what: str = "cannot open") -> ClientError:
    """The message for an open that failed for a reason other than a missing session."""
    if error.errno == errno.ELOOP:
        return symlink_refused(path)
    return fail_with(path, what, error.errno or 0)
