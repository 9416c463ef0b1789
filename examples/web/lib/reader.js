'use strict';
// How each attached page and the server's copy of the screen walk a session's
// transcript: every Reader at its own offset and its own pace, never more than a
// window of bytes ahead of what its sink has taken, and one that falls a flood
// behind skips to the recent output. The transcript itself (one open
// `<id>_buf` per session, its watch, the bounded transcript's reader rule) is
// the client's Transcript.

const fs = require('node:fs');

const CHUNK = 64 * 1024;
const SKIP_TAIL = 64 * 1024; // how much recent output a skip keeps
const MIN_SKIP_BOUND = 2 * 1024 * 1024;
const MAX_SKIP_BOUND = 64 * 1024 * 1024;
const FIRST_SKIP_BOUND = 16 * 1024 * 1024; // until a reader's pace is known
const YIELD_RETRY_MS = 20;

// How fast a sink takes bytes, measured only while it had some to take; it sets
// how far behind a reader may fall before it skips (about a second's work).
class Pace {
  constructor() {
    this.bytes = 0;
    this.busyMs = 0;
    this.since = null;
  }

  busy(isBusy, now = performance.now()) {
    this.fold(now);
    this.since = isBusy ? now : null;
  }

  took(bytes, now = performance.now()) {
    this.bytes += bytes;
    this.fold(now);
  }

  // Counts the busy stretch up to now; old history weighs less and less.
  fold(now) {
    if (this.since !== null) {
      this.busyMs += now - this.since;
      this.since = now;
    }
    if (this.busyMs > 4000) {
      this.bytes /= 2;
      this.busyMs /= 2;
    }
  }

  skipBound(seconds, now = performance.now()) {
    // A sink that never runs dry is busy all along: count the open stretch.
    const busyMs = this.busyMs + (this.since === null ? 0 : Math.max(0, now - this.since));
    if (busyMs < 200) return FIRST_SKIP_BOUND;
    const perSecond = (this.bytes / busyMs) * 1000;
    return Math.min(MAX_SKIP_BOUND, Math.max(MIN_SKIP_BOUND, perSecond * seconds));
  }
}

// Walks a transcript from `offset` into `sink`:
//   sink.data(bytes, taken)  bytes in order; call taken() once they are consumed
//   sink.size(cols, rows)    the terminal was resized at this point of the stream
//   sink.skip(bytes)         that many bytes were passed over to catch up
//   sink.end()               the whole transcript has been taken
// `sizes` is the session's list of {offset, cols, rows} resize points.
class Reader {
  // `nextSize`: the first resize point still to pass on; by default the first
  // after `offset`.
  constructor(
    transcript,
    offset,
    sink,
    { sizes, nextSize, window, skipSeconds, yieldWhile = () => false },
  ) {
    this.transcript = transcript;
    this.offset = offset;
    this.sink = sink;
    this.sizes = sizes;
    this.nextSize = nextSize ?? sizes.findIndex((s) => s.offset > offset);
    if (this.nextSize < 0) this.nextSize = sizes.length;
    this.window = window;
    this.skipSeconds = skipSeconds;
    this.yieldWhile = yieldWhile;
    this.yieldTimer = null;
    this.inflight = 0;
    this.pace = new Pace();
    this.closed = false;
    this.held = 0;
    this.behindSince = null; // since when bytes have been waiting for this reader
    this.ended = false;
    this.driving = false;
    this.again = false;
    this.wake = () => this.drive();
    transcript.on('change', this.wake);
    this.drive();
  }

  // While held, no byte moves (a snapshot of the sink is being taken).
  hold(on) {
    this.held += on ? 1 : -1;
    if (this.held === 0) this.drive();
  }

  close() {
    this.closed = true;
    clearTimeout(this.yieldTimer);
    this.transcript.off('change', this.wake);
  }

  // Whether bytes wait for this reader that it could move now. A sink that
  // holds the whole window, or has everything and is still taking it in,
  // waits for nothing (a page that stopped acknowledging must not hold up
  // the others that give way to it).
  behind() {
    return !this.closed && this.offset < this.transcript.size && this.inflight < this.window;
  }

  // A reader that gives way looks again a little later.
  givingWay() {
    if (!this.yieldWhile()) return false;
    if (this.yieldTimer === null) {
      this.yieldTimer = setTimeout(() => {
        this.yieldTimer = null;
        this.drive();
      }, YIELD_RETRY_MS);
    }
    return true;
  }

  // Moves bytes while the window has room; re-entered calls only note that
  // there is more to do, so one loop runs per reader.
  async drive() {
    if (this.driving) {
      this.again = true;
      return;
    }
    this.driving = true;
    try {
      do {
        this.again = false;
        await this.moveWhileRoom();
      } while (this.again && !this.closed);
    } catch (err) {
      if (!this.closed) this.sink.failed?.(err);
    } finally {
      this.driving = false;
    }
  }

  async moveWhileRoom() {
    while (
      !this.closed &&
      !this.held &&
      this.inflight < this.window &&
      this.transcript.fd !== null
    ) {
      if (this.givingWay()) return;
      this.skipIfBuried();
      this.passSizes();
      const next = this.sizes[this.nextSize];
      const end = Math.min(this.transcript.size, next ? next.offset : Infinity);
      if (end <= this.offset) break;
      const at = this.offset;
      const { start, bytes } = await this.transcript.read(at, Math.min(CHUNK, end - at));
      if (this.closed || this.held) break; // read again later
      if (start > at) this.skipTo(start);
      if (bytes.length === 0 && start === at) break;
      this.offset += bytes.length;
      this.send(bytes);
    }
    this.endIfDone();
  }

  send(bytes) {
    if (this.inflight === 0) this.pace.busy(true);
    this.inflight += bytes.length;
    this.sink.data(bytes, () => {
      this.inflight -= bytes.length;
      this.pace.took(bytes.length);
      if (this.inflight === 0) this.pace.busy(false);
      this.drive();
    });
  }

  passSizes() {
    while (this.nextSize < this.sizes.length && this.sizes[this.nextSize].offset <= this.offset) {
      const { cols, rows } = this.sizes[this.nextSize++];
      this.sink.size(cols, rows);
    }
  }

  // A flood (`yes`, `cat` of a huge file) can run the transcript far ahead of
  // what the sink can take. Replaying all of it would keep the screen minutes
  // behind the application; instead jump to the recent output, starting at a
  // line's beginning (so at a character's and, usually, an escape's start).
  // A burst (`seq` of a few million lines) is drawn whole, however large: only
  // a reader that has been behind for longer than its bound's worth of time,
  // and is more than that bound behind, is in a flood.
  skipIfBuried(now = performance.now()) {
    const behind = this.transcript.size - this.offset;
    if (behind === 0) this.behindSince = null;
    else this.behindSince ??= now;
    if (this.behindSince === null || now - this.behindSince < this.skipSeconds * 1000) return;
    if (behind <= this.pace.skipBound(this.skipSeconds, now)) return;
    let to = this.transcript.size - SKIP_TAIL;
    const tail = Buffer.allocUnsafe(SKIP_TAIL);
    const got = fs.readSync(this.transcript.fd, tail, 0, SKIP_TAIL, to);
    const newline = tail.subarray(0, got).indexOf(0x0a);
    if (newline >= 0) to += newline + 1;
    this.skipTo(to);
  }

  // Passes over the bytes up to `to` (a flood's, or those a bounded transcript
  // dropped before this reader came to them), with the last size among them.
  skipTo(to) {
    const from = this.offset;
    this.offset = to;
    while (this.nextSize < this.sizes.length && this.sizes[this.nextSize].offset <= to)
      this.nextSize++;
    const last = this.sizes[this.nextSize - 1];
    if (last && last.offset > from) this.sink.size(last.cols, last.rows);
    this.sink.skip(to - from);
  }

  endIfDone() {
    if (this.ended || this.closed || !this.transcript.final) return;
    if (this.offset < this.transcript.size || this.inflight > 0) return;
    this.ended = true;
    this.sink.end();
  }
}

// The line a skip leaves in the terminal: a soft reset first, so attributes,
// margins or modes the skipped bytes set do not garble what follows.
function skipMarker(bytes) {
  const size =
    bytes >= 1048576 ? `${(bytes / 1048576).toFixed(1)} MiB` : `${Math.round(bytes / 1024)} KiB`;
  return `\x1b[!p\r\n\x1b[7m[qorvel-web: ${size} of output skipped to catch up]\x1b[0m\r\n`;
}

module.exports = { Reader, skipMarker, CHUNK };
