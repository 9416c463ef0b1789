"""The names of a session's files and the per-user session directory."""

import os
import secrets
import stat

from . import protocol
from .errors import ClientError, fail_with, shown


class SessionPaths:
    """The file names of session ``id``.

    An id with a ``/`` is a path: its files lie in that directory; otherwise they lie
    in the current directory (``"."`` in :attr:`dir`). The names are the id followed
    by ``_pid``, ``_buf``, ... with nothing between. ``in`` being a keyword, the input
    FIFO is :attr:`in_`.
    """

    __slots__ = ("id", "dir", "name", "pid", "buf", "time", "out", "ctl", "in_")

    def __init__(self, session_id: str) -> None:
        if not session_id:
            raise ClientError("the session id is empty")
        if session_id.endswith("/"):
            raise ClientError(f"session id {shown(session_id)} ends in '/', so it names no file")
        slash = session_id.rfind("/")
        self.id = session_id
        self.dir = "." if slash < 0 else "/" if slash == 0 else session_id[:slash]
        self.name = session_id[slash + 1 :]
        self.pid = session_id + "_pid"
        self.buf = session_id + "_buf"
        self.time = session_id + "_time"
        self.out = session_id + "_out"
        self.ctl = session_id + "_ctl"
        self.in_ = session_id + "_in"

    def __repr__(self) -> str:
        return f"SessionPaths({self.id!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, SessionPaths) and other.id == self.id

    def __hash__(self) -> int:
        return hash(self.id)


def user_session_dir_path() -> str:
    """The per-user session directory, without touching the file system.

    ``$XDG_RUNTIME_DIR/qorvel`` when XDG_RUNTIME_DIR is an absolute path, else
    ``/tmp/qorvel-<uid>``.
    """
    runtime = os.environ.get(protocol.SESSION_DIR_ENV, "")
    if runtime.startswith("/"):
        return os.path.join(runtime, protocol.SESSION_DIR_NAME)
    return f"{protocol.SESSION_DIR_FALLBACK_PREFIX}{os.getuid()}"


def ensure_user_session_dir() -> str:
    """:func:`user_session_dir_path`, made (mode 0700) if it does not exist.

    Raises :class:`ClientError` when it cannot be made, or when it is not a directory
    (a symbolic link there is refused too) or belongs to another user. A directory of
    the user's own that is open to others is made 0700.
    """
    path = user_session_dir_path()
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError as error:
        raise fail_with(path, "cannot make the session directory", error.errno or 0) from None
    try:
        info = os.lstat(path)
    except OSError as error:
        raise fail_with(path, "cannot look at the session directory", error.errno or 0) from None
    if stat.S_ISLNK(info.st_mode):
        raise ClientError(f"{shown(path)}: is a symbolic link, not a session directory")
    if not stat.S_ISDIR(info.st_mode):
        raise ClientError(f"{shown(path)}: is not a directory")
    if info.st_uid != os.geteuid():
        raise ClientError(f"{shown(path)}: belongs to another user")
    # Others must not make or replace names in it; it is ours, so it can be closed.
    if info.st_mode & 0o077:
        try:
            os.chmod(path, 0o700)
        except OSError as error:
            raise fail_with(
                path, "cannot make the session directory private", error.errno or 0
            ) from None
    return path


def locate_session(name: str) -> SessionPaths:
    """The session a user names.

    A name with a ``/`` is used as a path, as given; a bare name lies in the per-user
    directory, which is made if needed (raises like :func:`ensure_user_session_dir`).
    """
    if "/" in name:
        return SessionPaths(name)
    if not name:
        raise ClientError("the session id is empty")
    return SessionPaths(os.path.join(ensure_user_session_dir(), name))


def new_session_id() -> str:
    """A fresh id nobody can guess: 32 hexadecimal digits."""
    return secrets.token_hex(16)
