"""The window's size: ``size COLSxROWS`` lines for ``<id>_ctl``."""

import os
from typing import NamedTuple, Optional, Tuple, Union

from . import protocol
from ._opening import open_fifo_for_writing
from .errors import ClientError
from .paths import SessionPaths


_DEFAULT_COLUMNS, _DEFAULT_ROWS = (
    int(side) for side in protocol.DEFAULT_SIZE.split(protocol.SIZE_SEPARATOR)
)


class TerminalSize(NamedTuple):
    """A terminal size, columns first as in ``COLSxROWS``; each 1 to 10000."""

    columns: int = _DEFAULT_COLUMNS
    rows: int = _DEFAULT_ROWS

    def __str__(self) -> str:
        return format_size(self)


SizeLike = Union[TerminalSize, Tuple[int, int], str]


def _dimension(text: str) -> Optional[int]:
    if not text or not text.isascii() or not text.isdigit():
        return None
    value = int(text)
    return value if protocol.SIZE_SIDE_MIN <= value <= protocol.SIZE_SIDE_MAX else None


def parse_size(text: str) -> Optional[TerminalSize]:
    """Reads ``COLSxROWS`` (decimal, each 1 to 10000, nothing else around it)."""
    columns, x, rows = text.partition(protocol.SIZE_SEPARATOR)
    size = (_dimension(columns), _dimension(rows))
    if not x or size[0] is None or size[1] is None:
        return None
    return TerminalSize(size[0], size[1])


def format_size(size: Tuple[int, int]) -> str:
    """``COLSxROWS``."""
    return f"{size[0]}{protocol.SIZE_SEPARATOR}{size[1]}"


def as_size(size: SizeLike) -> TerminalSize:
    """A checked TerminalSize from a TerminalSize, a (columns, rows) pair or ``COLSxROWS``.

    Raises ClientError for a size out of range.
    """
    if isinstance(size, str):
        parsed = parse_size(size)
        if parsed is None:
            raise ClientError(
                f"bad terminal size {size!r}: COLSxROWS, columns and rows are "
                f"{protocol.SIZE_SIDE_MIN}..{protocol.SIZE_SIDE_MAX}"
            )
        return parsed
    columns, rows = size
    in_range = all(
        isinstance(n, int) and protocol.SIZE_SIDE_MIN <= n <= protocol.SIZE_SIDE_MAX
        for n in (columns, rows)
    )
    if not in_range:
        raise ClientError(
            f"bad terminal size {format_size((columns, rows))}: columns and rows are "
            f"{protocol.SIZE_SIDE_MIN}..{protocol.SIZE_SIDE_MAX}"
        )
    return TerminalSize(columns, rows)


def send_size(paths: SessionPaths, size: SizeLike) -> bool:
    """Writes ``size COLSxROWS\\n`` to ``<id>_ctl`` (non-blocking open, one write, close).

    The session sets its terminal to that size and makes the application redraw, also
    when the size did not change. Returns False when the session does not take it
    (it has ended). Raises ClientError for a size out of range, or when ``<id>_ctl``
    is a symbolic link or no FIFO. Never blocks.
    """
    line = f"{protocol.SIZE_COMMAND}{format_size(as_size(size))}\n".encode()
    fd = open_fifo_for_writing(paths.ctl)
    if fd is None:
        return False
    try:
        # Shorter than PIPE_BUF: the line goes in whole or not at all.
        return os.write(fd, line) == len(line)
    except OSError:
        return False
    finally:
        os.close(fd)
