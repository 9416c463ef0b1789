#!/usr/bin/env python3
"""Runs the examples of the README and of both man pages as they stand.

An example is taken from the document each time, so a changed example is
tested as it is written:

- README: every fenced block marked `sh` (a script: each line a command),
  `console` (a transcript: `$ ` lines are commands, the other lines are what
  must appear) or `python` (code with a check of its own below). Blocks
  marked otherwise are not examples: the usage synopsis, the diagrams, and a
  CMake fragment that the install test builds (examples.client.install).
- A man page: its EXAMPLE section, all of whose blocks form one transcript.

Commands are typed, a line at a time, into bash in a tmux pane of 100x30, as
a person would: a second between lines, and before the last one a pause
longer than a session's default idle limit and grace pause together. Each
must end with status 0. A note at the end of a line, `(... Ctrl-X ...)`, is a key pressed after the
command; `# ...` is the shell's own comment. `qorvel` and `qorvel-attach`
are on PATH, and the build commands of a transcript (`cmake --preset P &&
cmake --build --preset P ...`) are not run: `build/P` in the example's
directory is the build under test. Every example runs in a directory and a
session directory of its own and must leave no session and no session file.

Usage: examples_test.py --list SOURCE_DIR
       examples_test.py SOURCE_DIR BUILD_DIR NAME
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

DOCUMENTS = ["README.md", "man/qorvel.1", "man/qorvel-attach.1"]
SESSION_SUFFIXES = ("_pid", "_buf", "_out", "_ctl", "_in", "_time")
PACE = 1.0  # seconds between lines
IDLE_PAUSE = 16.0  # longer than the default idle limit (10 s) and the grace pause (5 s)
STEP_LIMIT = 40.0  # for one line to be done
BUILD_LINE = re.compile(
    r'(?:cmake --preset \w+ && )?cmake --build --preset (\w+) -j"\$\(nproc\)"'
    r"( && ctest --preset \w+)?"
)
KEY_NOTE = re.compile(r"Ctrl-(.)")
NOTE = re.compile(r"(?:^|\s{2,})\(([^()]*)\)\s*$")


class ExampleFailed(Exception):
    pass


@dataclass
class Step:
    command: str | None = None  # None: only a key
    key: str | None = None  # tmux key name, pressed after the command
    expected: list[str] = field(default_factory=list)


@dataclass
class Example:
    name: str
    kind: str  # "transcript", "python" or "js"
    steps: list[Step] = field(default_factory=list)
    code: str = ""
    presets: set[str] = field(default_factory=set)


# --- taking the examples from the documents ---------------------------------


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def command_step(line):
    """A typed line, with the key its note names."""
    key = None
    line = line.strip()
    note = NOTE.search(line)
    if note:
        line = line[: note.start()]
        named = KEY_NOTE.search(note.group(1))
        if named:
            key = "C-" + named.group(1)
    line = line.rstrip()
    return Step(command=line if line else None, key=key)


def add_lines(example, lines, transcript):
    for line in lines:
        if not line.strip():
            continue
        if not transcript:
            example.steps.append(command_step(line))
        elif line.startswith("$"):
            example.steps.append(command_step(line[1:]))
        elif example.steps:
            example.steps[-1].expected.append(line)
        else:
            raise ExampleFailed(f"{example.name}: output before any command: {line!r}")
    for step in example.steps:
        build = BUILD_LINE.fullmatch(step.command or "")
        if build:
            example.presets.add(build.group(1))


def readme_examples(text):
    examples = []
    heading = "readme"
    counts = {}
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            heading = slug(line[3:])
        fence = re.fullmatch(r"```(\w*)", line)
        if not fence:
            i += 1
            continue
        end = lines.index("```", i + 1)
        body, kind = lines[i + 1 : end], fence.group(1)
        i = end + 1
        if kind not in ("sh", "console", "python", "js"):
            continue
        counts[heading] = counts.get(heading, 0) + 1
        name = f"README.{heading}.{counts[heading]}"
        if kind in ("python", "js"):
            examples.append(Example(name, kind, code="\n".join(body) + "\n"))
        else:
            example = Example(name, "transcript")
            add_lines(example, body, transcript=kind == "console")
            examples.append(example)
    return examples


def troff_text(line, name):
    text = line.replace("\\e", "\\").replace("\\-", "-").replace("\\&", "")
    if re.search(r"\\[^\\]", line.replace("\\e", "").replace("\\-", "").replace("\\&", "")):
        raise ExampleFailed(f"{name}: a troff escape this runner does not know: {line!r}")
    return text


def man_example(text, page):
    name = f"{page}.example"
    section = re.search(r"^\.SH EXAMPLE\n(.*?)(?=^\.SH )", text, re.M | re.S)
    if not section:
        return []
    example = Example(name, "transcript")
    for block in re.findall(r"^\.nf\n(.*?)^\.fi$", section.group(1), re.M | re.S):
        lines = [troff_text(l, name) for l in block.splitlines() if not l.startswith(".")]
        add_lines(example, lines, transcript=True)
    return [example]


def all_examples(source):
    examples = []
    for document in DOCUMENTS:
        with open(os.path.join(source, document), encoding="utf-8") as f:
            text = f.read()
        if document == "README.md":
            examples += readme_examples(text)
        else:
            examples += man_example(text, os.path.basename(document))
    return examples


# --- a terminal, as a person uses one ---------------------------------------


class Terminal:
    """A private tmux server with one 100x30 pane running bash."""

    def __init__(self, scratch, workdir, env):
        self.socket = f"qorvel-docs-{os.getpid()}-{os.path.basename(scratch)}"
        self.statuses = os.path.join(scratch, "statuses")
        rc = os.path.join(scratch, "outer.rc")
        with open(rc, "w") as f:
            # The prompt of the documents; each command's status, unseen.
            f.write(f"PS1='$ '\nHISTFILE=/dev/null\nPROMPT_COMMAND='echo $? >> {self.statuses}'\n")
        shell = ["env", "-u", "QORVEL_SIZE", "-u", "QORVEL_IDLE_LIMIT"]
        shell += [f"{k}={v}" for k, v in env.items()] + ["bash", "--rcfile", rc, "-i"]
        self.tmux(
            "new-session",
            "-d",
            "-s",
            "docs",
            "-x",
            "100",
            "-y",
            "30",
            "-c",
            workdir,
            " ".join(f"'{w}'" for w in shell),
        )
        try:
            self.await_condition(lambda: self.status_count() >= 1, "no first prompt")
        except ExampleFailed:
            self.kill()
            raise

    def tmux(self, *args):
        return subprocess.run(
            ["tmux", "-L", self.socket, "-f", "/dev/null", *args],
            check=True,
            capture_output=True,
            text=True,
        ).stdout

    def kill(self):
        socket = subprocess.run(
            ["tmux", "-L", self.socket, "display", "-p", "#{socket_path}"],
            capture_output=True,
            text=True,
        ).stdout.strip()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        if socket:  # the server leaves its socket behind
            try:
                os.unlink(socket)
            except FileNotFoundError:
                pass

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-t", "docs", "-S", "-", "-E", "-")

    def visible(self):
        return self.tmux("capture-pane", "-p", "-t", "docs").split("\n")

    def pane(self, what):
        return self.tmux("display", "-p", "-t", "docs", what).strip()

    def status_count(self):
        try:
            with open(self.statuses) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def last_status(self):
        with open(self.statuses) as f:
            return int(f.read().split()[-1])

    def type_line(self, text):
        self.tmux("send-keys", "-t", "docs", "-l", "--", text)
        self.tmux("send-keys", "-t", "docs", "Enter")

    def press(self, key):
        self.tmux("send-keys", "-t", "docs", key)

    def at_prompt_inside_session(self):
        """An attached qorvel-attach shows a shell's prompt at its cursor."""
        if os.path.basename(self.pane("#{pane_current_command}")) != "qorvel-attach":
            return False
        x, y = (int(n) for n in self.pane("#{cursor_x} #{cursor_y}").split())
        rows = self.visible()
        row = rows[y] if y < len(rows) else ""
        return row.ljust(x)[:x].endswith(("$ ", "# "))  # the capture drops trailing blanks

    def await_condition(self, condition, what, limit=STEP_LIMIT):
        end = time.monotonic() + limit
        while not condition():
            if time.monotonic() > end:
                raise ExampleFailed(f"{what}\n--- screen ---\n{self.screen()}--------------")
            time.sleep(0.05)

    def settle(self, before_count, before_screen, doing):
        """Waits until the outer shell has finished the line (its status is
        logged: it must be 0) or a session's shell shows its prompt."""
        stable_since = [None]

        def done():
            if self.status_count() > before_count:
                return True
            if self.screen() != before_screen and self.at_prompt_inside_session():
                stable_since[0] = stable_since[0] or time.monotonic()
                return time.monotonic() - stable_since[0] > 0.3
            stable_since[0] = None
            return False

        self.await_condition(done, f"{doing}: not done within {STEP_LIMIT} s")
        if self.status_count() > before_count and self.last_status() != 0:
            raise ExampleFailed(
                f"{doing}: status {self.last_status()}\n"
                f"--- screen ---\n{self.screen()}--------------"
            )


def line_pattern(expected):
    """Numbers (pids, ages) and spacing vary from run to run."""
    parts = re.split(r"(\d+|\s+)", expected.rstrip())
    regex = "".join(
        r"\d+" if p.isdigit() else r"\s+" if p.isspace() else re.escape(p) for p in parts if p
    )
    return re.compile(regex)


def count_lines(screen, pattern):
    return sum(1 for line in screen.splitlines() if pattern.fullmatch(line.rstrip()))


# --- running an example -----------------------------------------------------


def session_names(*dirs):
    names = []
    for d in dirs:
        if os.path.isdir(d):
            names += [os.path.join(d, n) for n in os.listdir(d) if n.endswith(SESSION_SUFFIXES)]
    return names


def processes_in(directory, but=()):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            continue
        if (cwd == directory or cwd.startswith(directory + "/")) and int(pid) not in but:
            found.append(int(pid))
    return found


def await_true(condition, limit):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def prepare(scratch, source, build, example):
    """The example's directory: a checkout's scripts, build/P for each preset
    the example builds, a home of its own, a private session directory."""
    workdir = os.path.join(scratch, "checkout")
    os.makedirs(os.path.join(workdir, "scripts"))
    shutil.copy(os.path.join(source, "scripts", "demo"), os.path.join(workdir, "scripts"))
    os.makedirs(os.path.join(workdir, "build"))
    for preset in example.presets:
        os.symlink(build, os.path.join(workdir, "build", preset))
    home = os.path.join(scratch, "home")
    run = os.path.join(scratch, "run")
    os.mkdir(home)
    os.mkdir(run, 0o700)
    env = {
        "HOME": home,
        "PATH": f"{build}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "XDG_RUNTIME_DIR": run,
        "QORVEL": os.path.join(build, "qorvel"),  # scripts/demo: this build, none of its own
    }
    return workdir, env, os.path.join(run, "qorvel")


def run_transcript(example, scratch, source, build):
    workdir, env, sessions = prepare(scratch, source, build, example)
    terminal = Terminal(scratch, workdir, env)
    try:
        steps = [s for s in example.steps if not BUILD_LINE.fullmatch(s.command or "")]
        for index, step in enumerate(steps):
            time.sleep(IDLE_PAUSE if index == len(steps) - 1 and index > 0 else PACE)
            baseline = terminal.screen()
            counts = [
                (e, line_pattern(e), count_lines(baseline, line_pattern(e))) for e in step.expected
            ]
            if step.command is not None:
                before = terminal.status_count()
                terminal.type_line(step.command)
                terminal.settle(before, baseline, f"$ {step.command}")
            if step.key:
                before, shown = terminal.status_count(), terminal.screen()
                terminal.press(step.key)
                terminal.settle(before, shown, f"{step.key} after $ {step.command or ''}")
            for text, pattern, seen in counts:
                terminal.await_condition(
                    lambda: count_lines(terminal.screen(), pattern) > seen,
                    f"after $ {step.command or step.key}: never showed {text!r}",
                    limit=10,
                )
        shell = int(terminal.pane("#{pane_pid}"))
        if not await_true(
            lambda: not session_names(workdir, sessions)
            and not processes_in(scratch, but=(shell,)),
            15,
        ):
            raise ExampleFailed(
                f"left behind: {session_names(workdir, sessions)}, "
                f"processes {processes_in(scratch, but=(shell,))}\n"
                f"--- screen ---\n{terminal.screen()}"
            )
    finally:
        terminal.kill()


def start_session(directory, id, application, idle_limit=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QORVEL_")}
    if idle_limit is not None:
        env["QORVEL_IDLE_LIMIT"] = str(idle_limit)
    main = subprocess.Popen(
        [QORVEL, id, *application],
        cwd=directory,
        env=env,
        start_new_session=True,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    if not await_true(lambda: os.path.exists(os.path.join(directory, id + "_in")), 10):
        main.kill()
        raise ExampleFailed(f"session {id} did not start")
    return main


def check_session_alive(namespace, scratch):
    """Alive while running and in the grace pause; not after the end, nor on
    a killed session's files."""
    alive = namespace["session_alive"]
    s = os.path.join(scratch, "s")
    if alive(os.path.join(scratch, "nosuch")):
        raise ExampleFailed("a missing session is alive")
    main = start_session(scratch, "s", ["cat"], idle_limit=0)
    if not alive(s):
        raise ExampleFailed("a running session is not alive")
    main.send_signal(signal.SIGTERM)
    time.sleep(1)  # well inside the five seconds of its grace pause
    if not alive(s):
        raise ExampleFailed("a session in its grace pause is not alive")
    main.wait(15)
    if alive(s):
        raise ExampleFailed("an ended session is alive")
    main = start_session(scratch, "s", ["cat"], idle_limit=0)
    os.killpg(main.pid, signal.SIGKILL)
    main.wait(5)
    if not os.path.exists(s + "_pid") or alive(s):
        raise ExampleFailed("a killed session's files count as alive")
    for name in session_names(scratch):
        os.unlink(name)


def check_follow(namespace, scratch):
    """All output, through a quiet stretch longer than the idle limit that
    only the loop's fetches bridge, until the session's end."""
    follow = namespace["follow"]
    main = start_session(scratch, "s", ["sh", "-c", "echo first; sleep 12; echo last"])
    got = []
    runner = threading.Thread(target=follow, args=(os.path.join(scratch, "s"), got.append))
    runner.daemon = True
    runner.start()
    runner.join(40)
    main.wait(15)
    output = b"".join(got)
    if runner.is_alive():
        raise ExampleFailed(f"follow did not return at the session's end; it had {output!r}")
    if output != b"first\nlast\n":
        raise ExampleFailed(f"follow gave {output!r}")


PYTHON_CHECKS = {"session_alive": check_session_alive, "follow": check_follow}


def run_python_script(example, scratch, source, build):
    """An example that is a whole program, on the Python client: it must end by
    itself with status 0 and print something."""
    workdir, env, _ = prepare(scratch, source, build, example)
    env["PYTHONPATH"] = os.path.join(source, "clients", "python")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    run_to_its_end(example, [sys.executable, "-c", example.code], workdir, env)


def run_to_its_end(example, argv, workdir, env):
    """Runs a whole-program example: it must end by itself within a minute,
    with status 0, having printed something."""
    try:
        done = subprocess.run(
            argv,
            cwd=workdir,
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=60,
        )
    except subprocess.TimeoutExpired:
        raise ExampleFailed(f"{example.name}: still running after 60 s")
    if done.returncode != 0 or not done.stdout:
        raise ExampleFailed(
            f"{example.name}: status {done.returncode}, printed {done.stdout[-300:]!r}, "
            f"said {done.stderr[-600:]!r}"
        )


def run_js(example, scratch, source, build):
    """An example on the Node.js client, written as the body of an async
    function: it must end by itself and print something. The client is found
    as an installed package would be."""
    workdir, env, _ = prepare(scratch, source, build, example)
    modules = os.path.join(workdir, "node_modules")
    os.mkdir(modules)
    os.symlink(os.path.join(source, "clients", "node"), os.path.join(modules, "qorvel-client"))
    imports = "".join(l + "\n" for l in example.code.splitlines() if "require(" in l)
    body = "".join(l + "\n" for l in example.code.splitlines() if "require(" not in l)
    program = (
        imports
        + "(async () => {\n"
        + body
        + "})().catch((e) => { console.error(e); process.exit(1); });\n"
    )
    with open(os.path.join(workdir, "example.js"), "w") as file:
        file.write(program)
    run_to_its_end(example, ["node", "example.js"], workdir, env)


def run_python(example, scratch, source, build):
    namespace = {}
    if not any(f"def {name}(" in example.code for name in PYTHON_CHECKS):
        run_python_script(example, scratch, source, build)
    else:
        exec(compile(example.code, example.name, "exec"), namespace)
        checks = [check for name, check in PYTHON_CHECKS.items() if callable(namespace.get(name))]
        if len(checks) != 1:
            raise ExampleFailed(f"{example.name}: no check of its own for this example")
        checks[0](namespace, scratch)
    # A killed session's application ends on its terminal's hang-up, soon after.
    if not await_true(lambda: not processes_in(scratch), 10):
        raise ExampleFailed(f"processes left: {processes_in(scratch)}")


def main(argv):
    global QORVEL
    if len(argv) == 3 and argv[1] == "--list":
        for example in all_examples(argv[2]):
            # A block of build commands alone is what builds and runs this test.
            runs = any(not BUILD_LINE.fullmatch(s.command or "") for s in example.steps)
            print(example.name, example.kind if example.kind != "transcript" or runs else "build")
        return 0
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, build, name = os.path.abspath(argv[1]), os.path.abspath(argv[2]), argv[3]
    QORVEL = os.path.join(build, "qorvel")
    chosen = [e for e in all_examples(source) if e.name == name]
    if not chosen:
        print(f"FAIL: no example {name} any more", file=sys.stderr)
        return 1
    example = chosen[0]
    if example.kind == "transcript" and shutil.which("tmux") is None:
        print("tmux is not installed: skipped")
        return 77
    if example.kind == "js" and shutil.which("node") is None:
        print("node is not installed: skipped")
        return 77
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="qorvel-docs."))
    try:
        if example.kind == "python":
            run_python(example, scratch, source, build)
        elif example.kind == "js":
            run_js(example, scratch, source, build)
        else:
            run_transcript(example, scratch, source, build)
        print(f"ok: {name}")
        return 0
    except ExampleFailed as failure:
        print(f"FAIL: {name}: {failure}", file=sys.stderr)
        return 1
    finally:
        for pid in processes_in(scratch):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
