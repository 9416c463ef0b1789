"""Exporting a transcript and its timing file as asciicast v2, the format the common
terminal players read.

A header line ``{"version": 2, "width": W, "height": H, ...}``, then one
``[time, "o", text]`` line per timing line (``time`` in seconds since the capture
started) and ``[time, "r", "WxH"]`` for the resizes the caller knows of (the timing
file does not hold them). The text is decoded as one stream: a character split
across blocks is carried over to the next event, invalid bytes become U+FFFD.

Of a bounded transcript the export holds what is kept: the header's
``skipped_bytes`` says how many bytes at its start were dropped (the first event is
the block that holds the first kept byte), and a span dropped while the export ran
shows as a marker event ``[time, "m", "skipped A-B"]``.
"""

import codecs
import json
import os
from typing import Dict, Iterable, List, Optional, TextIO, Tuple

from . import protocol
from .control import SizeLike, as_size, format_size
from ._opening import open_regular_file
from .errors import no_session
from .follower import first_data_at, read_kept
from .paths import SessionPaths
from .timing import read_timing

Resize = Tuple[float, SizeLike]


def _time(seconds: float) -> float:
    return round(seconds, 6)


class AsciicastWriter:
    """Writes one recording to a text stream, event by event, in order of time."""

    def __init__(
        self,
        out: TextIO,
        size: SizeLike,
        *,
        timestamp: Optional[float] = None,
        skipped_bytes: int = 0,
        title: Optional[str] = None,
    ) -> None:
        width, height = as_size(size)
        header: Dict[str, object] = {"version": 2, "width": width, "height": height}
        if timestamp is not None:
            header["timestamp"] = int(timestamp)
        if title is not None:
            header["title"] = title
        if skipped_bytes:
            header[protocol.ASCIICAST_SKIPPED_FIELD] = skipped_bytes
        self._out = out
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self._last = 0.0
        self.events = 0
        self._line(header)

    def _line(self, value: object) -> None:
        self._out.write(json.dumps(value, ensure_ascii=False) + "\n")

    def _event(self, time: float, kind: str, text: str) -> None:
        self._last = max(self._last, time)
        self._line([_time(self._last), kind, text])
        self.events += 1

    def output(self, time: float, data: bytes) -> None:
        """Terminal output that came at ``time``; an incomplete character at its end
        waits for the next block."""
        text = self._decoder.decode(data)
        if text:
            self._event(time, "o", text)

    def resize(self, time: float, size: SizeLike) -> None:
        self._event(time, "r", format_size(as_size(size)))

    def skipped(self, time: float, start: int, end: int) -> None:
        """The bytes from ``start`` to ``end`` are missing: what was carried over cannot
        be completed and ends as U+FFFD."""
        self._flush_tail(time)
        self._event(time, "m", f"skipped {start}-{end}")

    def _flush_tail(self, time: float) -> None:
        tail = self._decoder.decode(b"", final=True)
        if tail:
            self._event(time, "o", tail)

    def finish(self) -> None:
        """Ends the recording: an incomplete character left over becomes U+FFFD."""
        self._flush_tail(self._last)
        self._out.flush()


def export_asciicast(
    out: TextIO,
    transcript: str,
    timing: str,
    *,
    size: SizeLike,
    resizes: Iterable[Resize] = (),
    timestamp: Optional[float] = None,
    title: Optional[str] = None,
) -> int:
    """Writes the transcript at path ``transcript`` with the timing file at path
    ``timing`` to ``out`` as asciicast v2; returns how many events it wrote.

    ``size`` is the terminal's size at the start; ``resizes`` the (time, size) changes
    after it, times in seconds since the capture started; ``timestamp`` the start in
    seconds since the epoch. Raises ClientError when a file is missing or of the wrong
    kind.
    """
    entries = read_timing(timing)
    fd = open_regular_file(transcript)
    try:
        kept = first_data_at(fd, 0)
        if kept is None:
            kept = os.fstat(fd).st_size
        writer = AsciicastWriter(out, size, timestamp=timestamp, skipped_bytes=kept, title=title)
        waiting: List[Resize] = sorted(resizes, key=lambda change: change[0])
        for entry in entries:
            end = entry.offset + entry.length
            if end <= kept:
                continue  # dropped before the export began
            while waiting and waiting[0][0] <= entry.time:
                writer.resize(*waiting.pop(0))
            at = max(entry.offset, kept)
            while at < end:
                start, data, read = read_kept(fd, at, end - at)
                if start > at:
                    writer.skipped(entry.time, at, start)
                    kept = start  # later blocks below it went with the span
                elif read == 0 or not data:
                    break  # the timing file is ahead of what can be read
                writer.output(entry.time, data)
                at = start + len(data)
        for change in waiting:
            writer.resize(*change)
        writer.finish()
        return writer.events
    finally:
        os.close(fd)


def export_session(
    paths: SessionPaths,
    out: TextIO,
    *,
    size: SizeLike,
    resizes: Iterable[Resize] = (),
    timestamp: Optional[float] = None,
    title: Optional[str] = None,
) -> int:
    """:func:`export_asciicast` of a session's ``<id>_buf`` and ``<id>_time``; the
    timestamp defaults to when the session wrote ``<id>_pid``."""
    if timestamp is None:
        try:
            timestamp = os.lstat(paths.pid).st_mtime
        except OSError:
            pass
    if not os.path.lexists(paths.buf):
        raise no_session(paths.id, paths.buf)
    return export_asciicast(
        out, paths.buf, paths.time, size=size, resizes=resizes, timestamp=timestamp, title=title
    )
