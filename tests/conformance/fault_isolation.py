#!/usr/bin/env python3
"""A fault in one client fails that client's run of the scenarios and no other.

Copies the Python client and its runner into a scratch tree, breaks the copy
(sizes go out with their sides swapped), and runs the resize scenario with the
broken Python runner beside the intact C++ and Node.js ones: only the broken
one may fail. Exits 77 (skipped) when Node.js is missing.

    fault_isolation.py --program QORVEL --cpp-runner RUNNER --scenarios JSON --facts JSON
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
SCENARIO = "resize_and_see_stty_size"
SOUND = 'return f"{size[0]}{protocol.SIZE_SEPARATOR}{size[1]}"'
BROKEN = 'return f"{size[1]}{protocol.SIZE_SEPARATOR}{size[0]}"'


def broken_python_runner(scratch):
    """The runner and a copy of the client at the same relative place, the
    copy's size formatting broken."""
    shutil.copytree(
        os.path.join(SOURCE, "clients", "python", "qorvel"),
        os.path.join(scratch, "clients", "python", "qorvel"),
    )
    runner_dir = os.path.join(scratch, "tests", "conformance")
    os.makedirs(runner_dir)
    runner = os.path.join(runner_dir, "run_python.py")
    shutil.copy(os.path.join(HERE, "run_python.py"), runner)
    control = os.path.join(scratch, "clients", "python", "qorvel", "control.py")
    with open(control) as file:
        text = file.read()
    if SOUND not in text:
        sys.exit(f"fault_isolation: {control} no longer formats sizes as this test breaks them")
    with open(control, "w") as file:
        file.write(text.replace(SOUND, BROKEN))
    return [sys.executable, runner]


def passes(command, args, facts):
    argv = command + ["--program", args.program, "--scenarios", args.scenarios]
    argv += ["--facts", args.facts] if facts else []
    argv += ["--only", SCENARIO]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
    return done.returncode == 0, (done.stdout + done.stderr)[-400:]


def main():
    parser = argparse.ArgumentParser()
    for option in ("--program", "--cpp-runner", "--scenarios", "--facts"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    node = shutil.which("node")
    if node is None:
        print("node is not installed: skipped")
        return 77
    with tempfile.TemporaryDirectory(prefix="qorvel-fault-") as scratch:
        runs = {
            "python (broken)": passes(broken_python_runner(scratch), args, facts=True),
            "cpp": passes([args.cpp_runner], args, facts=False),
            "node": passes([node, os.path.join(HERE, "run_node.js")], args, facts=True),
        }
    wrong = []
    for client, (ok, said) in runs.items():
        expected = client != "python (broken)"
        print(f"{client}: {'passed' if ok else 'failed'}")
        if ok != expected:
            wrong.append(f"{client} {'passed' if ok else 'failed'}: {said}")
    if wrong:
        print("fault_isolation: " + "; ".join(wrong), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
