"""Reading ``<id>_time``: when each block of the transcript came in.

One line per stored block (or per run of blocks the capture merged while output
flowed): seconds since the previous line's block, with six decimals, a space, the
length in bytes. The lengths sum to the size of ``<id>_buf`` whenever the capture
waits for output. The times are summed as whole microseconds, so that they do not
drift however long the file.
"""

import os
from typing import List, NamedTuple, Optional

from ._opening import open_regular_file
from .errors import ClientError, shown


class TimingEntry(NamedTuple):
    """One line of the timing file."""

    time: float  # seconds since the capture started, when the block came in
    delay: float  # seconds since the previous block
    offset: int  # where the block starts in the transcript
    length: int  # its length in bytes


def _microseconds(text: str) -> Optional[int]:
    whole, dot, fraction = text.partition(".")
    if not whole.isdigit() or (dot and not fraction.isdigit()) or not whole.isascii():
        return None
    return int(whole) * 1_000_000 + int((fraction + "000000")[:6] or "0")


def parse_timing(text: bytes, name: str = "the timing file") -> List[TimingEntry]:
    """The entries of a timing file's content. A last line without its newline is being
    written and is left out. Raises ClientError for a line that is not ``SECONDS LENGTH``."""
    entries: List[TimingEntry] = []
    lines = text.split(b"\n")
    lines.pop()  # the part after the last newline: empty, or being written
    elapsed = offset = 0
    for number, line in enumerate(lines, 1):
        fields = line.decode("ascii", "replace").split(" ")
        delay = _microseconds(fields[0]) if len(fields) == 2 else None
        if delay is None or not fields[1].isdigit():
            raise ClientError(f"{shown(name)}: line {number} is not 'SECONDS LENGTH'")
        length = int(fields[1])
        elapsed += delay
        entries.append(TimingEntry(elapsed / 1e6, delay / 1e6, offset, length))
        offset += length
    return entries


def read_timing(path: str) -> List[TimingEntry]:
    """The entries of the timing file at ``path`` (``paths.time``, or a hard link kept of it).

    Opened without following links and without blocking; raises ClientError when it is
    missing, no regular file, or holds a malformed line.
    """
    fd = open_regular_file(
        path, lambda: ClientError(f"{shown(path)}: no timing file (does the session keep one?)")
    )
    try:
        parts = []
        while True:
            block = os.read(fd, 1 << 16)
            if not block:
                break
            parts.append(block)
    finally:
        os.close(fd)
    return parse_timing(b"".join(parts), path)
