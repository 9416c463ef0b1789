"""A program that asks its terminal, for the scenarios: in raw mode, on each
'a' typed (or at once with --now) it writes a query (da: device attributes,
cpr: cursor position), counts the answers that come until a 'q' is typed,
and prints "replies: N" with them; 'x' ends it (so does a minute)."""

import os
import re
import select
import sys
import termios
import time
import tty

QUERIES = {"da": b"\x1b[c", "cpr": b"\x1b[6n"}
ANSWER = re.compile(rb"\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]")
DEADLINE = time.monotonic() + 60


def read_some():
    left = DEADLINE - time.monotonic()
    if left <= 0 or not select.select([0], [], [], left)[0]:
        sys.exit(1)
    data = os.read(0, 1024)
    if not data:
        sys.exit(1)
    return data


def wait_for_key():
    while True:
        for key in read_some():
            if key in b"ax":
                return key


def ask(query):
    os.write(1, query)
    pending = b""
    answers = []
    while True:
        pending += read_some()
        answers += ANSWER.findall(pending)
        rest = ANSWER.sub(b"", pending)
        if b"q" in rest:
            break
        pending = rest[rest.rfind(b"\x1b") :] if b"\x1b" in rest else b""
    shown = " ".join(repr(answer)[2:-1] for answer in answers)
    os.write(1, b"\r\nreplies: %d %s\r\n" % (len(answers), shown.encode()))


def main():
    query = QUERIES[sys.argv[1]]
    now = "--now" in sys.argv
    saved = termios.tcgetattr(0)
    tty.setraw(0)
    try:
        if now:
            ask(query)
        os.write(1, b"ready: a asks, x ends\r\n")
        while wait_for_key() == ord("a"):
            ask(query)
    finally:
        termios.tcsetattr(0, termios.TCSANOW, saved)


main()
