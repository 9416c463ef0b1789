'use strict';
// Exporting a transcript and its timing file as asciicast v2, the format the
// common terminal players read: a header line {"version": 2, "width": W,
// "height": H, ...}, then one [time, "o", text] line per timing line (time in
// seconds since the capture started) and [time, "r", "WxH"] for the resizes the
// caller knows of (the timing file does not hold them). The text is decoded as
// one stream: a character split across blocks is carried over to the next event,
// invalid bytes become U+FFFD.
//
// Of a bounded transcript the export holds what is kept: the header's
// `skipped_bytes` says how many bytes at its start were dropped (the first event
// is the block that holds the first kept byte), and a span dropped while the
// export ran shows as a marker event [time, "m", "skipped A-B"]. Without
// lseek(SEEK_DATA) this needs the transcript's limit (bufLimit).

const fs = require('node:fs');
const { promisify } = require('node:util');
const { checkSize, formatSize } = require('./size');
const { readTiming, readTimingFrom } = require('./timing');
const { Transcript, readKept, holePrefix, openTranscript } = require('./transcript');
const { noSession } = require('./errors');
const protocol = require('./protocol');

const fstat = promisify(fs.fstat);

const rounded = (seconds) => Math.round(seconds * 1e6) / 1e6;

// Writes one recording, event by event in order of time, through `write(line)`
// (a function, or anything with a write method such as a stream). write's
// result is passed on, so a stream's backpressure can be heeded.
class AsciicastWriter {
  constructor(out, size, { timestamp, skippedBytes = 0, title } = {}) {
    const { columns, rows } = checkSize(size);
    this.write = typeof out === 'function' ? out : (text) => out.write(text);
    this.decoder = new TextDecoder('utf-8');
    this.last = 0;
    this.events = 0;
    const header = { version: 2, width: columns, height: rows };
    if (timestamp != null) header.timestamp = Math.floor(timestamp);
    if (title != null) header.title = title;
    if (skippedBytes) header[protocol.ASCIICAST_SKIPPED_FIELD] = skippedBytes;
    this.line(header);
  }

  line(value) {
    return this.write(`${JSON.stringify(value)}\n`);
  }

  event(time, kind, text) {
    this.last = Math.max(this.last, time);
    this.events += 1;
    return this.line([rounded(this.last), kind, text]);
  }

  // Terminal output that came at `time`; an incomplete character at its end
  // waits for the next block.
  output(time, bytes) {
    const text = this.decoder.decode(bytes, { stream: true });
    return text ? this.event(time, 'o', text) : true;
  }

  resize(time, size) {
    return this.event(time, 'r', formatSize(checkSize(size)));
  }

  // The bytes from `start` to `end` are missing: what was carried over cannot
  // be completed and ends as U+FFFD.
  skipped(time, start, end) {
    this.flushTail(time);
    return this.event(time, 'm', `skipped ${start}-${end}`);
  }

  flushTail(time) {
    const tail = this.decoder.decode();
    return tail ? this.event(time, 'o', tail) : true;
  }

  // Ends the recording: an incomplete character left over becomes U+FFFD.
  finish() {
    return this.flushTail(this.last);
  }
}

async function heed(result, out) {
  if (result === false && typeof out?.once === 'function')
    await new Promise((resolve) => out.once('drain', resolve));
}

// Writes the transcript `transcript` with the timing file `timing` to `out` (a
// stream or a function) as asciicast v2; resolves to how many events it wrote.
// `transcript` is a path or an open Transcript (its bound is then known),
// `timing` a path or a descriptor open on it (openTiming): a front-end that
// holds both open can export after the session removed their names. `size`:
// the terminal's size at the start; `resizes`: [time, size] changes after it,
// times in seconds since the capture started; `timestamp`: the start in seconds
// since the epoch; `bufLimit`: the transcript's bound (0: none). Rejects with a
// ClientError when a file is missing or of the wrong kind.
async function exportAsciicast(out, options) {
  const { transcript, timing, size, resizes = [], timestamp, title } = options;
  const shared = transcript instanceof Transcript ? transcript : null;
  const bufLimit = options.bufLimit ?? shared?.bufLimit ?? 0;
  const entries =
    typeof timing === 'number' ? await readTimingFrom(timing) : await readTiming(timing);
  const fd = shared ? shared.fd : await openTranscript({ id: transcript, buf: transcript });
  try {
    let kept = holePrefix((await fstat(fd)).size, bufLimit);
    const writer = new AsciicastWriter(out, size, { timestamp, skippedBytes: kept, title });
    const waiting = [...resizes].sort((a, b) => a[0] - b[0]);
    for (const entry of entries) {
      const end = entry.offset + entry.length;
      if (end <= kept) continue; // dropped before the export began
      while (waiting.length > 0 && waiting[0][0] <= entry.time)
        await heed(writer.resize(...waiting.shift()), out);
      let at = Math.max(entry.offset, kept);
      while (at < end) {
        const { start, bytes, read } = await readKept(fd, at, end - at, bufLimit);
        if (start > at) {
          await heed(writer.skipped(entry.time, at, start), out);
          kept = start; // later blocks below it went with the span
        } else if (read === 0 || bytes.length === 0) break; // the timing file is ahead
        await heed(writer.output(entry.time, bytes), out);
        at = start + bytes.length;
      }
    }
    for (const change of waiting) await heed(writer.resize(...change), out);
    await heed(writer.finish(), out);
    return writer.events;
  } finally {
    if (!shared) fs.closeSync(fd);
  }
}

// exportAsciicast() of a session's `<id>_buf` and `<id>_time`. `target` is a
// SessionPaths or a Session this client started (its limit is then known); the
// timestamp defaults to when the session wrote `<id>_pid`.
async function exportSession(target, out, options) {
  const isSession = target?.paths !== undefined;
  const paths = isSession ? target.paths : target;
  let { timestamp } = options;
  if (timestamp == null) {
    const info = await fs.promises.lstat(paths.pid).catch(() => null);
    if (info !== null) timestamp = info.mtimeMs / 1000;
  }
  const exists = await fs.promises.lstat(paths.buf).then(
    () => true,
    () => false,
  );
  if (!exists) throw noSession(paths.id, paths.buf);
  return exportAsciicast(out, {
    bufLimit: isSession ? target.bufLimit : 0,
    ...options,
    transcript: paths.buf,
    timing: paths.time,
    timestamp,
  });
}

module.exports = { AsciicastWriter, exportAsciicast, exportSession };
