"""qorvel sessions, started as a user would and ended with a check that
nothing of them is left: no process, no session file."""

import os
import signal
import subprocess
import time

from .checks import failures
from .config import GRACE_S, QORVEL, WORKER_ROLES
from .procfs import children_of, is_alive, read_text, start_time


class Session:
    """One qorvel session in directory `where`, started as a user would."""

    started = []  # every session ever started, for the final clean-up

    def __init__(self, where, sid, app, binary=QORVEL):
        self.dir, self.id = where, sid
        self.path = lambda suffix: os.path.join(where, f"{sid}_{suffix}")
        self.err_path = os.path.join(where, f"{sid}.stderr")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [binary, sid, *app],
                cwd=where,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
            )
        self.pid = self.proc.pid
        self.workers = {}  # comm -> pid
        self.app_pid = None
        self.started_at = {}  # pid -> start time, for the workers and the application
        Session.started.append(self)

    def app_pid_from_file(self):
        text = read_text(self.path("pid"))
        if text and text.endswith("\n"):
            return int(text)
        return None

    def ready(self):
        return os.path.exists(self.path("in")) and self.app_pid_from_file() is not None

    def adopt_app(self, pid):
        self.app_pid = pid
        self.started_at[pid] = start_time(pid)

    def adopt_children(self, children):
        self.adopt_app(self.app_pid_from_file())
        for pid, comm in children:
            if comm in WORKER_ROLES[1:]:
                self.workers[comm] = pid
                self.started_at[pid] = start_time(pid)
        return len(self.workers) == 3

    def still_ours(self, pid):
        if not pid:
            return False
        if pid in self.started_at:  # None: it had already gone when we looked
            return self.started_at[pid] is not None and is_alive(pid, self.started_at[pid])
        return is_alive(pid)

    def processes(self):
        """role -> pid of the session's own processes, the application left out."""
        return {"qorvel": self.pid, **self.workers}

    def leftovers(self):
        files = [n for n in os.listdir(self.dir) if n.startswith(self.id + "_")]
        pids = [p for p in [*self.workers.values(), self.app_pid] if self.still_ours(p)]
        if self.proc.poll() is None:
            pids.append(self.pid)
        return files, pids

    def kill_everything(self):
        # The main process is our unreaped child, so its pid cannot have been
        # taken by another; the others' could.
        for pid in [
            self.pid,
            *[p for p in [*self.workers.values(), self.app_pid] if self.still_ours(p)],
        ]:
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def start_sessions(where, prefix, count, app, limit_s=20):
    sessions = [Session(where, f"{prefix}{i}", app) for i in range(count)]
    deadline = time.monotonic() + limit_s
    waiting = list(sessions)
    while waiting and time.monotonic() < deadline:
        files_there = [s for s in waiting if s.ready()]
        if files_there:
            kids = children_of([s.pid for s in files_there])
            for s in files_there:
                if s.adopt_children(kids[s.pid]):
                    waiting.remove(s)
        if waiting:
            time.sleep(0.005)
    if waiting:
        failures.check(False, f"{len(waiting)} of {count} sessions '{prefix}*' did not start")
        end_sessions(sessions)
        raise RuntimeError("sessions did not start")
    return sessions


def await_pid_file(s, deadline):
    app = None
    while app is None and time.monotonic() < deadline:
        app = s.app_pid_from_file()
        if app is None:
            time.sleep(0.0002)
    if app is None:
        raise RuntimeError("no pid file")
    s.adopt_app(app)
    return app


def end_sessions(sessions, signalled=True, limit_s=GRACE_S + 10):
    """Ends the sessions (SIGTERM, then their grace) and checks that nothing of
    them is left: no process, no session file."""
    if signalled:
        for s in sessions:
            if s.proc.poll() is None:
                os.kill(s.pid, signal.SIGTERM)
    deadline = time.monotonic() + limit_s
    for s in sessions:
        try:
            s.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            failures.check(False, f"session {s.id} did not end within {limit_s} s")
            s.kill_everything()
            s.proc.wait(timeout=5)
    check_nothing_left(sessions)


def check_nothing_left(sessions):
    """After their main processes have ended: no process and no file of the
    sessions is left (a moment is allowed for the last ones to go)."""
    settle = time.monotonic() + 3
    for s in sessions:
        files, pids = s.leftovers()
        while (files or pids) and time.monotonic() < settle:
            time.sleep(0.02)
            files, pids = s.leftovers()
        failures.check(not files, f"session {s.id} left files {files}")
        failures.check(not pids, f"session {s.id} left processes {pids}")
        if pids:
            s.kill_everything()
    for s in sessions:
        if s in Session.started:
            Session.started.remove(s)


def kill_all_started():
    """The last resort of a run that was stopped: every session it started
    and did not end goes."""
    leftover = list(Session.started)
    for s in leftover:
        s.kill_everything()
    for s in leftover:
        try:
            s.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


def free_buffer_now(buf):
    """The end of a session, seconds later, removes its buffer, and freeing
    64 MiB of file takes the kernel some 15 ms of CPU: done now, between
    measurements, it cannot fall into another side's."""
    try:
        os.truncate(buf, 0)
    except FileNotFoundError:
        pass
