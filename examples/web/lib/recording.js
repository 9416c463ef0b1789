'use strict';
// A session's recording: its transcript and timing file (QORVEL_TIMING=1) as
// asciicast v2, through the Node client's writer. The server holds both files
// open from the session's start, so the recording can be had while the session
// runs and after its end, until the server lets the session go. Of a bounded
// transcript it holds what is kept; its header's `skipped_bytes` says from where.

const qorvel = require('qorvel-client');

// The time of a resize made when the transcript held `offset` bytes: that of
// the block that holds the byte at `offset` (the block's output then follows
// the resize), or, when no output came after it, its own moment since the
// session started, but never before the last block.
function resizeTime(entries, offset, atMs, startedAtMs) {
  const block = entries.find((entry) => entry.offset + entry.length > offset);
  if (block) return block.time;
  const last = entries.at(-1)?.time ?? 0;
  return Math.max(last + 0.000001, (atMs - startedAtMs) / 1000);
}

// Writes the recording of `session` to `out` (a stream; its backpressure is
// heeded). Resolves to the number of events.
async function writeRecording(session, out) {
  const entries = await qorvel.readTimingFrom(session.timing);
  const startedAtMs = session.startedAt.getTime();
  const resizes = session.sizes.map(({ offset, at, cols, rows }) => [
    resizeTime(entries, offset, at, startedAtMs),
    [cols, rows],
  ]);
  return qorvel.exportAsciicast(out, {
    transcript: session.transcript,
    timing: session.timing,
    size: [session.cols, session.rows],
    resizes,
    timestamp: startedAtMs / 1000,
    title: session.application,
  });
}

module.exports = { writeRecording, resizeTime };
