"""The binaries under test: this tree built in Release (build/bench), and
the session program of another revision, built apart in a temporary git
worktree so that this tree is not touched."""

import os
import shutil
import subprocess

from .checks import log
from .config import BUILD, ROOT

# Only what the benchmarks run: other folders' targets are not ours to wait for.
BENCH_TARGETS = ("qorvel", "bench_frontend", "bench_pty_limit", "bench_winch_app")
REVISIONS = os.path.join(ROOT, "build", "bench-rev")


def jobs():
    return str(min(8, len(os.sched_getaffinity(0))))  # a shared machine


def cmake_release(source, tree, targets, werror):
    configure = [
        "cmake",
        "-S",
        source,
        "-B",
        tree,
        "-DCMAKE_BUILD_TYPE=Release",
        "-DBUILD_TESTING=OFF",
        f"-DQORVEL_WERROR={'ON' if werror else 'OFF'}",
    ]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL, timeout=600)
    subprocess.run(
        ["cmake", "--build", tree, "-j", jobs(), "--target", *targets],
        check=True,
        stdout=subprocess.DEVNULL,
        timeout=900,
    )


def build_this_tree():
    log("building Release in build/bench")
    cmake_release(ROOT, BUILD, BENCH_TARGETS, werror=True)


def git(*args, **kwargs):
    return subprocess.run(
        ["git", "-C", ROOT, *args], check=True, text=True, stdout=subprocess.PIPE, **kwargs
    ).stdout.strip()


def resolve_revision(revision):
    """The full commit name of a revision, or None if git knows no such commit."""
    try:
        return git("rev-parse", "--verify", "--quiet", f"{revision}^{{commit}}")
    except subprocess.CalledProcessError:
        return None


def build_revision(commit):
    """The session program of `commit`, built once and kept in
    build/bench-rev/COMMIT/qorvel. Warnings are not errors here: an older
    tree need not be warning-free for today's compiler."""
    home = os.path.join(REVISIONS, commit)
    binary = os.path.join(home, "qorvel")
    if os.access(binary, os.X_OK):
        return binary
    source, tree = os.path.join(home, "source"), os.path.join(home, "build")
    log(f"building qorvel of {commit[:12]} in Release in {os.path.relpath(home, ROOT)}")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    git("worktree", "add", "--detach", source, commit, stderr=subprocess.DEVNULL)
    try:
        cmake_release(source, tree, ("qorvel",), werror=False)
        shutil.copy2(os.path.join(tree, "qorvel"), binary + ".part")
        os.rename(binary + ".part", binary)
    finally:
        subprocess.run(
            ["git", "-C", ROOT, "worktree", "remove", "--force", source],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        shutil.rmtree(tree, ignore_errors=True)
    return binary


def other_binary(named):
    """What --against names, checked before anything is built: (label, path
    of an executable file) or (label, commit to build)."""
    if os.path.isfile(named) and os.access(named, os.X_OK):
        label = named if len(named) <= 24 else os.path.basename(named)
        return label, {"binary": os.path.abspath(named)}
    commit = resolve_revision(named)
    if commit is None:
        raise SystemExit(f"bench: --against {named}: neither an executable file nor a git revision")
    return (named if len(named) <= 12 else commit[:9]), {"commit": commit}


def binary_of(named):
    """The path of what other_binary() named, built if it is a revision."""
    return named["binary"] if "binary" in named else build_revision(named["commit"])
