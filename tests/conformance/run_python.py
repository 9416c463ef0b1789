#!/usr/bin/env python3
"""Runs the conformance scenarios against the session program through the Python client.

    run_python.py --program QORVEL [--scenarios FILE] [--facts FILE] [--only NAME]...

Prints one line per scenario (ok, skipped or FAILED with the step and why). Status 0
when none failed, 77 when every scenario was skipped, 1 when one failed.
"""

import argparse
import io
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "clients", "python"))

import qorvel  # noqa: E402

SKIP_STATUS = 77
Step = Dict[str, Any]


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def seq_output(first: int, last: int) -> bytes:
    return "".join(f"{n}\n" for n in range(first, last + 1)).encode()


def hole_prefix(size: int, limit: int, chunk: int) -> int:
    return (max(0, size - limit) // chunk) * chunk if limit else 0


def parse_limit(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1:] in units else int(text)


def first_difference(got: bytes, wanted: bytes) -> str:
    at = next(
        (i for i, (a, b) in enumerate(zip(got, wanted)) if a != b), min(len(got), len(wanted))
    )
    return f"{len(got)} bytes where {len(wanted)} were wanted, first difference at {at}"


def refuses_bad_value(program: str, variable: str) -> bool:
    """Whether the session program knows ``variable``: it refuses a bad value of it
    before it makes anything (here, in a directory that does not exist)."""
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, **{variable: "bogus"})
        ran = subprocess.run(
            [program, os.path.join(scratch, "missing", "probe"), "true"],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            timeout=10,
        )
    return variable.encode() in ran.stderr


class Scenario:
    """One scenario's run: its scratch directory, the sessions it started, its steps."""

    def __init__(self, program: str, chunk: int, scratch: str) -> None:
        self.program = program
        self.chunk = chunk
        self.scratch = scratch
        self.sessions: Dict[str, qorvel.StartedSession] = {}
        self.limits: Dict[str, int] = {}
        self.located: Dict[str, qorvel.SessionPaths] = {}

    def paths(self, name: str) -> qorvel.SessionPaths:
        return self.located.get(name) or qorvel.SessionPaths(os.path.join(self.scratch, name))

    def run(self, step: Step) -> None:
        getattr(self, "do_" + step["do"])(step)

    # Steps

    def do_start(self, step: Step) -> None:
        name = step["session"]
        try:
            paths = qorvel.locate_session(name) if step.get("by_name") else self.paths(name)
            session = qorvel.start_session(
                paths,
                step["app"],
                program=self.program,
                size=step.get("size"),
                idle_limit=step.get("idle_limit"),
                buf_limit=step.get("buf_limit"),
                timing=step.get("timing"),
            )
        except qorvel.ClientError as error:
            if "error" in step and step["error"] in str(error):
                return
            raise Failed(f"the start failed: {error}") from None
        self.sessions[name] = session
        self.located[name] = paths
        self.limits[name] = parse_limit(step.get("buf_limit", "0"))
        if "error" in step:
            raise Failed(f"the start succeeded; wanted a failure with {step['error']!r}")

    def do_fetch_until(self, step: Step) -> None:
        paths, wanted = self.paths(step["session"]), step["text"].encode()
        deadline = time.monotonic() + step["within_ms"] / 1000
        joined = b""
        while wanted not in joined:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"no {wanted!r} within {step['within_ms']} ms; fetched {joined!r}")
            got = qorvel.fetch_batch(paths, min(left, qorvel.protocol.FETCH_LIMIT))
            if got.status is qorvel.FetchStatus.GONE:
                raise Failed(f"the session went before {wanted!r}; fetched {joined!r}")
            joined += got.data

    def do_type_until(self, step: Step) -> None:
        paths, wanted = self.paths(step["session"]), step["until"].encode()
        deadline = time.monotonic() + step["within_ms"] / 1000
        joined = b""
        while wanted not in joined:
            if time.monotonic() >= deadline:
                raise Failed(f"no {wanted!r} within {step['within_ms']} ms; fetched {joined!r}")
            if not qorvel.type_bytes(paths, step["text"]):
                raise Failed("the session did not take the typed bytes")
            answer_by = time.monotonic() + 1
            while wanted not in joined and time.monotonic() < answer_by:
                got = qorvel.fetch_batch(paths, max(0.0, answer_by - time.monotonic()))
                if got.status is qorvel.FetchStatus.GONE:
                    raise Failed(f"the session went before {wanted!r}")
                joined += got.data

    def do_type(self, step: Step) -> None:
        if not qorvel.type_bytes(self.paths(step["session"]), step["text"]):
            raise Failed("the session did not take the typed bytes")

    def do_size(self, step: Step) -> None:
        if not qorvel.send_size(self.paths(step["session"]), step["size"]):
            raise Failed("the session did not take the size")

    def do_follow(self, step: Step) -> None:
        name, until = step["session"], step["until"]
        paths = self.paths(name)
        limit_ms = step["for_ms"] if until == "time" else step["within_ms"]
        interval = step.get("keep_alive_interval_ms", qorvel.protocol.KEEP_ALIVE_INTERVAL * 1000)
        data = bytearray()
        skips: List[Tuple[int, int]] = []
        kill_text = step.get("kill_when_seen", "").encode()
        with qorvel.follow(
            paths,
            keep_alive=step["keep_alive"],
            keep_alive_interval=interval / 1000,
            timeout=limit_ms / 1000,
        ) as events:
            for event in events:
                if isinstance(event, qorvel.Skipped):
                    skips.append((event.start, event.end))
                    continue
                data += event.data
                if kill_text and kill_text in data:
                    kill_text = b""
                    os.kill(self.sessions[name].pid, signal.SIGKILL)
                if until == "caught_up" and events.offset >= os.stat(paths.buf).st_size:
                    break
            finished, timed_out, offset = events.finished, events.timed_out, events.offset
        if until == "finished" and not finished:
            raise Failed(f"the session had not ended within {limit_ms} ms")
        if until == "time" and not timed_out:
            raise Failed(f"the follow ended before {limit_ms} ms (finished: {finished})")
        if until == "caught_up" and offset < os.stat(paths.buf).st_size:
            raise Failed(f"not caught up within {limit_ms} ms (at {offset})")
        self.check_followed(name, step.get("expect", {}), bytes(data), skips, finished)

    def check_followed(
        self, name: str, expect: Step, data: bytes, skips: List[Tuple[int, int]], finished: bool
    ) -> None:
        if "kept_seq" in expect:
            dropped = hole_prefix(
                os.stat(self.paths(name).buf).st_size, self.limits[name], self.chunk
            )
            if skips != [(0, dropped)]:
                raise Failed(f"skipped {skips}; wanted [(0, {dropped})]")
            wanted = seq_output(*expect["kept_seq"])[dropped:]
            if data != wanted:
                raise Failed(f"kept bytes differ: {first_difference(data, wanted)}")
        elif skips:
            raise Failed(f"skipped {skips} of a transcript without a bound")
        if "seq" in expect and data != seq_output(*expect["seq"]):
            raise Failed(f"not seq's output: {first_difference(data, seq_output(*expect['seq']))}")
        at = 0
        for text in expect.get("contains", []):
            found = data.find(text.encode(), at)
            if found < 0:
                raise Failed(f"no {text!r} (in order) in {data[-200:]!r}")
            at = found + len(text)
        if "finished" in expect and finished != expect["finished"]:
            raise Failed(f"finished is {finished}, wanted {expect['finished']}")

    def do_expect_alive(self, step: Step) -> None:
        alive = qorvel.session_alive(self.paths(step["session"]))
        if alive != step["alive"]:
            raise Failed(f"session_alive says {alive}")

    def do_expect_end(self, step: Step) -> None:
        paths = self.paths(step["session"])
        deadline = time.monotonic() + step["within_ms"] / 1000
        while qorvel.session_alive(paths) or os.path.lexists(paths.pid):
            if time.monotonic() >= deadline:
                raise Failed(f"the session had not ended within {step['within_ms']} ms")
            time.sleep(0.05)

    def do_wait_stored(self, step: Step) -> None:
        path = self.paths(step["session"]).buf
        deadline = time.monotonic() + step["within_ms"] / 1000
        while os.stat(path).st_size < step["bytes"]:
            if time.monotonic() >= deadline:
                raise Failed(f"{os.stat(path).st_size} bytes stored, wanted {step['bytes']}")
            time.sleep(0.02)

    def do_make(self, step: Step) -> None:
        path = self.paths(step["session"]).id + step["suffix"]
        kind = step["kind"]
        if kind == "regular":
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o600))
        elif kind == "fifo":
            os.mkfifo(path, 0o600)
        elif kind == "directory":
            os.mkdir(path, 0o700)
        elif kind == "symlink":
            os.symlink(os.path.join(self.scratch, "nowhere"), path)
        else:
            raise Failed(f"no such kind {kind!r}")

    def call(self, step: Step) -> Any:
        call = step["call"]
        if call == "locate":
            return qorvel.locate_session(step["name"])
        if call == "list":
            return qorvel.list_sessions(qorvel.ensure_user_session_dir())
        paths = self.paths(step["session"])
        if call == "type":
            return qorvel.type_bytes(paths, "x", timeout=3)
        if call == "size":
            return qorvel.send_size(paths, (80, 24))
        if call == "fetch":
            return qorvel.fetch_batch(paths, 3).status is not qorvel.FetchStatus.GONE
        if call == "follow":
            qorvel.follow(paths, keep_alive=False).close()
            return True
        if call == "check":
            return qorvel.check_session_files(paths)
        if call == "timing":
            return qorvel.read_timing(paths.time)
        raise Failed(f"no such call {call!r}")

    def do_expect_error(self, step: Step) -> None:
        try:
            self.call(step)
        except qorvel.ClientError as error:
            if step["contains"] not in str(error):
                raise Failed(f"{step['call']}: {error!s}; wanted {step['contains']!r}") from None
            return
        raise Failed(f"{step['call']} succeeded; wanted an error with {step['contains']!r}")

    def do_expect_gone(self, step: Step) -> None:
        if self.call(step):
            raise Failed(f"{step['call']} did not find the session gone")

    def do_user_dir(self, step: Step) -> None:
        owner = pwd.getpwnam(step["owner"])
        directory = qorvel.user_session_dir_path()
        os.mkdir(directory, 0o700)
        os.chown(directory, owner.pw_uid, owner.pw_gid)

    def do_list(self, step: Step) -> None:
        found = qorvel.list_sessions(qorvel.ensure_user_session_dir())
        names = [info.paths.name for info in found]
        if names != step["names"]:
            raise Failed(f"listed {names}, wanted {step['names']}")
        for info in found:
            if info.pid <= 0 or step["application"] not in info.application:
                raise Failed(f"{info.paths.name}: pid {info.pid}, application {info.application!r}")
        mode = os.stat(qorvel.user_session_dir_path()).st_mode & 0o777
        if mode != 0o700:
            raise Failed(f"the per-user directory has mode {mode:o}")

    def timing_when_complete(self, paths: qorvel.SessionPaths) -> List[qorvel.TimingEntry]:
        # The capture writes a block's line just after the block.
        deadline = time.monotonic() + 2
        while True:
            entries = qorvel.read_timing(paths.time)
            stored = os.stat(paths.buf).st_size
            total = sum(entry.length for entry in entries)
            if total == stored:
                return entries
            if time.monotonic() >= deadline:
                raise Failed(
                    f"the timing file's lengths sum to {total}, the transcript has {stored}"
                )
            time.sleep(0.02)

    def do_expect_timing(self, step: Step) -> None:
        entries = self.timing_when_complete(self.paths(step["session"]))
        if len(entries) < step["min_entries"]:
            raise Failed(f"{len(entries)} timing lines, wanted at least {step['min_entries']}")
        first = next(entry.time for entry in entries if entry.length)
        for offset, low, high in step["byte_times_ms"]:
            entry = next(e for e in entries if e.offset <= offset < e.offset + e.length)
            after = (entry.time - first) * 1000
            if not low <= after <= high:
                raise Failed(
                    f"byte {offset} came {after:.0f} ms after the first, not {low}..{high}"
                )

    def do_expect_asciicast(self, step: Step) -> None:
        name, expect = step["session"], step["expect"]
        paths = self.paths(name)
        self.timing_when_complete(paths)
        out = io.StringIO()
        resizes = [(time_, size) for time_, size in step["resizes"]]
        qorvel.export_session(paths, out, size=step["size"], resizes=resizes)
        lines = [json.loads(line) for line in out.getvalue().splitlines()]
        check_recording(lines, step["size"], step["resizes"])
        text = "".join(event[2] for event in lines[1:] if event[1] == "o")
        if "kept_seq" in expect:
            dropped = hole_prefix(os.stat(paths.buf).st_size, self.limits[name], self.chunk)
            if lines[0].get("skipped_bytes", 0) != dropped:
                raise Failed(f"header {lines[0]}: wanted skipped_bytes {dropped}")
            wanted = seq_output(*expect["kept_seq"])[dropped:].decode()
        else:
            wanted = expect["text"]
        if text != wanted:
            raise Failed(f"the recording's text differs: {text[:80]!r}... ({len(text)} characters)")

    def cleanup(self) -> None:
        for session in self.sessions.values():
            app = session.app_pid
            for group in (app, session.pid):
                if group:
                    try:
                        os.killpg(group, signal.SIGKILL)
                    except (ProcessLookupError, PermissionError):
                        pass
            session.wait(5)
        shutil.rmtree(self.scratch, ignore_errors=True)


def check_recording(lines: List[Any], size: str, resizes: List[Any]) -> None:
    header = lines[0]
    if header.get("version") != 2 or f"{header.get('width')}x{header.get('height')}" != size:
        raise Failed(f"header {header}: wanted version 2 and size {size}")
    times = [event[0] for event in lines[1:]]
    if times != sorted(times):
        raise Failed("the events' times go back")
    got = [[event[0], event[2]] for event in lines[1:] if event[1] == "r"]
    if len(got) != len(resizes) or any(
        abs(a[0] - b[0]) > 1e-6 or a[1] != b[1] for a, b in zip(got, resizes)
    ):
        raise Failed(f"resizes {got}, wanted {resizes}")


def run_scenario(scenario: Step, program: str, chunk: int, support: Dict[str, bool]) -> str:
    for need in scenario.get("needs", []):
        if need == "root" and os.geteuid() != 0:
            raise Skipped("needs root (a directory of another user is made with chown)")
        if need in ("buf_limit", "timing") and not support[need]:
            variable = "QORVEL_BUF_LIMIT" if need == "buf_limit" else "QORVEL_TIMING"
            raise Skipped(f"the session program does not support {variable}")
    scratch = tempfile.mkdtemp(prefix="qorvel-conformance-")
    runtime = os.path.join(scratch, "runtime")
    os.mkdir(runtime, 0o700)
    os.environ["XDG_RUNTIME_DIR"] = runtime
    run = Scenario(program, chunk, scratch)
    try:
        for number, step in enumerate(scenario["steps"], 1):
            try:
                run.run(step)
            except Failed as failure:
                raise Failed(f"step {number} ({step['do']}): {failure}") from None
            except qorvel.ClientError as error:
                raise Failed(f"step {number} ({step['do']}): client error: {error}") from None
    finally:
        run.cleanup()
    return "ok"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the session program")
    parser.add_argument("--scenarios", default=os.path.join(HERE, "scenarios.json"))
    parser.add_argument("--facts", default=os.path.join(HERE, "facts.sample.json"))
    parser.add_argument("--only", action="append", default=[], help="run only this scenario")
    args = parser.parse_args()
    with open(args.scenarios, encoding="utf-8") as file:
        scenarios = json.load(file)["scenarios"]
    with open(args.facts, encoding="utf-8") as file:
        chunk = json.load(file)["buf_chunk"]
    chosen = [s for s in scenarios if not args.only or s["name"] in args.only]
    if args.only and len(chosen) != len(set(args.only)):
        print(f"no such scenario among {sorted(args.only)}", file=sys.stderr)
        return 1
    # A run ended from outside still ends its sessions.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    support = {
        "buf_limit": refuses_bad_value(args.program, "QORVEL_BUF_LIMIT"),
        "timing": refuses_bad_value(args.program, "QORVEL_TIMING"),
    }
    failed = skipped = 0
    for scenario in chosen:
        started = time.monotonic()
        try:
            run_scenario(scenario, args.program, chunk, support)
            print(f"ok {scenario['name']} ({time.monotonic() - started:.1f} s)")
        except Skipped as why:
            skipped += 1
            print(f"skipped {scenario['name']}: {why}")
        except Failed as why:
            failed += 1
            print(f"FAILED {scenario['name']}: {why}")
        sys.stdout.flush()
    if failed:
        return 1
    return SKIP_STATUS if skipped == len(chosen) else 0


if __name__ == "__main__":
    sys.exit(main())
