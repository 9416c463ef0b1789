"""Starting a session.

The session program runs as the caller's child, but in a session (setsid) and so a
process group of its own: it outlives the caller's terminal, and a signal to the
caller's process group (Ctrl-C in the terminal that started it, a supervisor
signalling its group) does not reach its workers. It is spawned with every signal at
its default and none blocked, whatever the calling program keeps for itself, with
standard input and output on /dev/null and standard error in an anonymous memory
file, so that the session program's own failure line can be reported.
"""

import os
import signal
import stat
import time
from typing import Dict, List, Mapping, Optional, Sequence, Union

from . import protocol
from .control import SizeLike, as_size, format_size
from .errors import ClientError, shown
from .liveness import read_session_pid, session_alive, session_ready
from .paths import SessionPaths

START_STEP = 0.010
# After a start that timed out: how long the session program gets to clean up after
# SIGTERM (its grace pause is about five seconds) before it is killed outright.
GIVE_UP_LIMIT = 8.0


def parse_buf_limit(value: Union[int, str]) -> int:
    """A transcript bound in bytes from a count or ``SIZE`` text such as ``64M``.

    K, M and G are binary (K = 1024). 0 means no bound. Raises ClientError for a value
    the session program would refuse.
    """
    limit: Optional[int] = None
    if isinstance(value, int) and not isinstance(value, bool):
        limit = value
    elif isinstance(value, str):
        digits, unit = (
            (value[:-1], value[-1]) if value[-1:] in protocol.BUF_LIMIT_UNITS else (value, "")
        )
        if digits.isascii() and digits.isdigit():
            limit = int(digits) * protocol.BUF_LIMIT_UNITS.get(unit, 1)
    if limit is None or not (
        limit == 0 or protocol.BUF_LIMIT_MIN <= limit <= protocol.BUF_LIMIT_MAX
    ):
        raise ClientError(
            f"bad transcript limit {shown(str(value))}: 0 for none, else "
            f"{protocol.BUF_LIMIT_MIN >> 20}M to {protocol.BUF_LIMIT_MAX >> 30}G "
            "(bytes, or with K, M or G)"
        )
    return limit


def _is_executable_file(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode) and os.access(path, os.X_OK)
    except OSError:
        return False


def resolve_program(name: str) -> Optional[str]:
    """What an exec would run for ``name``: a path with a ``/`` as it is, a bare name from
    PATH. None when nothing."""
    if "/" in name:
        return name if _is_executable_file(name) else None
    for directory in os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin").split(":"):
        candidate = os.path.join(directory or ".", name)
        if _is_executable_file(candidate):
            return candidate
    return None


def _find_session_program(program: Optional[str]) -> str:
    found = resolve_program(program or "qorvel")
    if found is None:
        if program:
            raise ClientError(f"cannot find the session program {shown(program)}")
        raise ClientError("cannot find the session program qorvel on PATH")
    return found


def _session_environment(
    size: Optional[SizeLike],
    idle_limit: Optional[int],
    buf_limit: Optional[int],
    timing: Optional[bool],
    environment: Optional[Mapping[str, str]],
) -> Dict[str, str]:
    env = dict(os.environ)
    if environment:
        env.update(environment)
    if size is not None:
        env[protocol.ENV_SIZE] = format_size(as_size(size))
    if idle_limit is not None:
        env[protocol.ENV_IDLE_LIMIT] = str(idle_limit)
    if buf_limit is not None:
        env[protocol.ENV_BUF_LIMIT] = str(buf_limit)
    if timing is not None:
        env[protocol.ENV_TIMING] = protocol.TIMING_VALUES[1 if timing else 0]
    return env


def _check_idle_limit(idle_limit: Optional[int]) -> None:
    if idle_limit is None:
        return
    if isinstance(idle_limit, bool) or not isinstance(idle_limit, int):
        raise ClientError(f"bad idle limit {shown(repr(idle_limit))}: whole seconds")
    if not 0 <= idle_limit <= protocol.IDLE_LIMIT_MAX:
        raise ClientError(
            f"bad idle limit {idle_limit}: whole seconds from 0 to "
            f"{protocol.IDLE_LIMIT_MAX}, 0 for none"
        )


def _inherited_descriptors() -> List[int]:
    # Descriptors this program left inheritable stay with it (the interpreter's own
    # are not inheritable; an extension's or the caller's may be).
    found: List[int] = []
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        return found
    for name in names:
        fd = int(name)
        try:
            if fd > 2 and os.get_inheritable(fd):
                found.append(fd)
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return found


def _first_line(fd: int) -> str:
    text = os.pread(fd, 512, 0).decode("utf-8", "replace")
    return shown(text.split("\n", 1)[0])


def describe_status(status: int) -> str:
    """A wait status in words: "exited with status N" or "was killed by SIGNAME"."""
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = f"signal {number}"
        return f"was killed by {name}"
    return f"exited with status {os.WEXITSTATUS(status)}"


class StartedSession:
    """A session this program started: the session program is its child.

    Reap it (:meth:`wait` or :meth:`poll`) when it ends, or let this program's end
    take care of it.
    """

    def __init__(self, paths: SessionPaths, pid: int, buf_limit: int, timing: bool) -> None:
        self.paths = paths
        self.pid = pid  # the session program's main process; it leads its process group
        self.buf_limit = buf_limit  # the transcript's bound in bytes; 0: none (or unknown)
        self.timing = timing  # whether it was asked to keep <id>_time
        self.status: Optional[int] = None  # the wait status once reaped

    @property
    def app_pid(self) -> Optional[int]:
        """The application's pid from ``<id>_pid``."""
        return read_session_pid(self.paths)

    @property
    def returncode(self) -> Optional[int]:
        """As subprocess gives it: the exit status, or minus the ending signal; None
        while it runs."""
        if self.status is None:
            return None
        if os.WIFSIGNALED(self.status):
            return -os.WTERMSIG(self.status)
        return os.WEXITSTATUS(self.status)

    def poll(self) -> Optional[int]:
        """:attr:`returncode` once the session program has ended; never blocks."""
        if self.status is None:
            ended = _ended(self.pid)
            if ended is not None:
                self.status = ended
        return self.returncode

    def wait(self, timeout: float) -> Optional[int]:
        """Waits at most ``timeout`` seconds for the session program to end;
        :attr:`returncode`, None if it still runs."""
        deadline = time.monotonic() + timeout
        while self.poll() is None and time.monotonic() < deadline:
            time.sleep(START_STEP)
        return self.returncode

    def terminate(self) -> None:
        """Asks the session to end in order (SIGTERM to its main process): it takes its
        grace pause, ends the application and removes its files."""
        if self.poll() is None:
            os.kill(self.pid, signal.SIGTERM)

    def kill(self) -> None:
        """Ends the session program and its workers at once (SIGKILL to its process
        group); its files stay behind, the application gets the terminal's hang-up."""
        if self.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def __repr__(self) -> str:
        return f"StartedSession({self.paths.id!r}, pid={self.pid})"


def _ended(pid: int) -> Optional[int]:
    # How the child ended, if it has; ECHILD (this program reaps its children
    # automatically) is told by the pid having gone.
    try:
        got, status = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return 0
        return None
    return status if got == pid else None


def _end_unready(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGTERM)  # it cleans up after itself
    except ProcessLookupError:
        return
    deadline = time.monotonic() + GIVE_UP_LIMIT
    while _ended(pid) is None:
        if time.monotonic() >= deadline:
            try:
                os.killpg(pid, signal.SIGKILL)  # the main process and its workers
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            return
        time.sleep(START_STEP)


def start_session(
    paths: SessionPaths,
    application: Sequence[str],
    *,
    program: Optional[str] = None,
    size: Optional[SizeLike] = None,
    idle_limit: Optional[int] = None,
    buf_limit: Optional[Union[int, str]] = None,
    timing: Optional[bool] = None,
    environment: Optional[Mapping[str, str]] = None,
    ready_timeout: float = protocol.START_LIMIT,
) -> StartedSession:
    """Starts ``PROGRAM <paths.id> <application...>`` in the caller's working directory.

    Returns once the session is ready, so typing and fetching can begin.

    - ``program``: the session program; None: ``qorvel`` on PATH.
    - ``size`` (QORVEL_SIZE), ``idle_limit`` in seconds (QORVEL_IDLE_LIMIT, 0: never
      end for want of fetches), ``buf_limit`` (QORVEL_BUF_LIMIT: bytes or text such as
      ``"64M"``, 0: no bound), ``timing`` (QORVEL_TIMING: keep ``<id>_time``); None:
      whatever the caller's environment says.
    - ``environment``: more entries for the session's environment, which the
      application inherits (TERM, for instance).
    - ``ready_timeout``: how long to wait for the session to become ready.

    Raises ClientError, with nothing left running or made, when ``application`` is
    empty or its first word cannot be run, a session of these paths is alive, an
    option is out of range, the session program cannot be found or run, it ended
    before it was ready (its failure line, else how it ended), or it was not ready in
    time (it is then ended with SIGTERM, which removes what it made).
    """
    if not application:
        raise ClientError(f"no application to start in session {shown(paths.id)}")
    if resolve_program(application[0]) is None:
        raise ClientError(f"cannot run {shown(application[0])}: no such program")
    if session_alive(paths):
        raise ClientError(f"session {shown(paths.id)} is already running")
    if size is not None:
        as_size(size)
    _check_idle_limit(idle_limit)
    limit = None if buf_limit is None else parse_buf_limit(buf_limit)
    found = _find_session_program(program)
    env = _session_environment(size, idle_limit, limit, timing, environment)
    if limit is None and env.get(protocol.ENV_BUF_LIMIT):
        try:
            limit = parse_buf_limit(env[protocol.ENV_BUF_LIMIT])
        except ClientError:
            pass  # the session program refuses it with its own line

    errors = os.memfd_create("qorvel-start", os.MFD_CLOEXEC)
    try:
        pid = _spawn(found, [found, paths.id, *application], env, errors)
        cannot = f"cannot start session {shown(paths.id)}: "
        give_up = time.monotonic() + ready_timeout
        while not session_ready(paths):
            status = _ended(pid)
            if status is not None:
                said = _first_line(errors) or f"the session program {describe_status(status)}"
                raise ClientError(cannot + said)
            if time.monotonic() > give_up:
                _end_unready(pid)
                raise ClientError(cannot + f"it was not ready within {ready_timeout:g} s")
            time.sleep(START_STEP)
    finally:
        os.close(errors)
    return StartedSession(paths, pid, limit or 0, bool(timing))


def _spawn(program: str, argv: List[str], env: Dict[str, str], errors: int) -> int:
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_DUP2, errors, 2),
    ]
    actions += [(os.POSIX_SPAWN_CLOSE, fd) for fd in _inherited_descriptors()]
    defaults = set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP}
    try:
        return os.posix_spawn(
            program,
            argv,
            env,
            file_actions=actions,
            setsid=True,
            setsigmask=(),
            setsigdef=defaults,
        )
    except OSError as error:
        raise ClientError(
            f"cannot start the session: cannot run {shown(program)}: {error.strerror}"
        ) from None
