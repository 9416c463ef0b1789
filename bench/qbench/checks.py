"""What a run reports besides its table: progress lines on standard error,
and the correctness failures that make it end with status 1 (speed never
does)."""

import sys


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what):
        if not ok:
            self.items.append(what)
        return ok


failures = Failures()


def log(*parts):
    print("[bench]", *parts, file=sys.stderr, flush=True)
