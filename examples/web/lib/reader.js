'use strict';
// How each attached page and the server's copy of the screen walk a session's
// transcript: every Reader at its own offset and its own pace, never more than a
// window of bytes ahead of what its sink has taken, and one that falls a flood
// behind skips to the recent output. The transcript itself (one open
// `<id>_buf` per session, its watch, the bounded transcript's reader rule) is
// the client's Transcript.

const fs = require('node:fs');
const { startOfLastLines, passableLines } = require('./drop');

const CHUNK = 256 * 1024; // the most a reader moves at once, by default
const GATHER_MS = 3; // how long output may gather for a sink that is busy anyway
const SKIP_TAIL = 64 * 1024; // how much recent output a skip keeps
const MIN_SKIP_BOUND = 2 * 1024 * 1024;
const MAX_SKIP_BOUND = 64 * 1024 * 1024;
const FIRST_SKIP_BOUND = 16 * 1024 * 1024; // until a reader's pace is known
const YIELD_RETRY_MS = 20;
// In a flood: the least output, and the share of a second of the sink's own
// pace, that is worth passing over rather than drawing; also what the sink is
// given at a time then, so that what it still draws when the flood stops
// (Ctrl-C) takes no longer than that.
const FLOOD_BACKLOG_MIN = 64 * 1024;
const FLOOD_SECONDS = 0.1;
const TAIL_MAX = 4 * 1024 * 1024; // the most that is read to find the lines kept
const PASS_MAX = 4 * 1024 * 1024; // the most looked through for one pass
const PASS_PROBE = 64 * 1024; // holds the first line of almost any output
const STALL_MS = 1000; // a sink that took nothing for this long holds up nobody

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

  // Bytes per second, or null while too little is known.
  perSecond(now = performance.now()) {
    const busyMs = this.busyMs + (this.since === null ? 0 : Math.max(0, now - this.since));
    return busyMs < 200 ? null : (this.bytes / busyMs) * 1000;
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
//   sink.pass(bytes, pen)    that many bytes were passed over without a
//                            difference (lib/drop.js); `pen` sets the pen they leave
//   sink.end()               the whole transcript has been taken
//   sink.linesKept()         how many lines its terminal keeps (screen and
//                            scrollback), or 0 when nothing may be passed over
//                            now (its scroll margins are set)
// `sizes` is the session's list of {offset, cols, rows} resize points.
// `passWhenBehind`: lines are passed over whenever the reader is behind by
// more than a flood's backlog, not only in a flood (for a sink nobody watches
// draw).
class Reader {
  // `nextSize`: the first resize point still to pass on; by default the first
  // after `offset`.
  constructor(
    transcript,
    offset,
    sink,
    {
      sizes,
      nextSize,
      window,
      skipSeconds,
      yieldWhile = () => false,
      chunk = CHUNK,
      passWhenBehind = false,
    },
  ) {
    this.transcript = transcript;
    this.chunk = chunk;
    this.offset = offset;
    this.sink = sink;
    this.sizes = sizes;
    this.nextSize = nextSize ?? sizes.findIndex((s) => s.offset > offset);
    if (this.nextSize < 0) this.nextSize = sizes.length;
    this.window = window;
    this.skipSeconds = skipSeconds;
    this.yieldWhile = yieldWhile;
    this.passWhenBehind = passWhenBehind;
    this.yieldTimer = null;
    this.gatherTimer = null;
    this.gathered = false;
    this.inflight = 0;
    this.pace = new Pace();
    this.lastProgress = performance.now();
    this.closed = false;
    this.held = 0;
    this.behindSince = null; // since when bytes have been waiting for this reader
    this.flooding = false; // behind by more than its bound, since it last caught up
    this.passAgainAt = 0; // after output that could not be passed over, from where to try again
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
    clearTimeout(this.gatherTimer);
    this.transcript.off('change', this.wake);
  }

  // Whether this reader still has output to pass on, or its sink is still
  // taking in what it was given: the readers that give way (the server's
  // copy of the screen) wait meanwhile, so that a page drawing a burst has
  // the machine to itself. A sink that has taken nothing for a while (a page
  // that stopped acknowledging) holds up nobody.
  behind(now = performance.now()) {
    if (this.closed) return false;
    if (this.offset >= this.transcript.size && this.inflight === 0) return false;
    return now - this.lastProgress < STALL_MS;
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
      this.inflight < this.room() &&
      this.transcript.fd !== null
    ) {
      if (this.givingWay()) return;
      this.passSizes();
      const next = this.sizes[this.nextSize];
      const end = Math.min(this.transcript.size, next ? next.offset : Infinity);
      if (end <= this.offset) break;
      if (this.gathering(end)) break;
      let length = Math.min(this.chunk, this.room() - this.inflight, end - this.offset);
      const flooded = this.flooded();
      if ((flooded || this.passWhenBehind) && end - this.offset > this.floodBacklog()) {
        // What the sink has, it draws first; then the lines nobody will see
        // are passed over, or, where that cannot be, skipped.
        let passed = 0;
        if (this.offset >= this.passAgainAt) {
          if (this.inflight > 0) break;
          passed = await this.passLines(end);
          if (this.closed || this.held) break;
          if (passed > 0) continue;
          if (passed < 0)
            length = Math.min(length, -passed); // to the next line's start
          else this.passAgainAt = this.offset + this.floodBacklog();
        }
        if (passed === 0 && flooded && this.skipIfBuried()) continue;
      }
      const at = this.offset;
      const { start, bytes } = await this.transcript.read(at, length);
      if (this.closed || this.held) break; // read again later
      if (start > at) this.skipTo(start);
      if (bytes.length === 0) break;
      this.offset += bytes.length;
      this.send(bytes);
    }
    this.endIfDone();
  }

  // A sink with a whole piece or more still to draw gets the next one whole,
  // rather than the few kilobytes the application has just written or the
  // few that would fill the window: each message costs a page about as much
  // as drawing a few kilobytes. Output gathers for a few milliseconds at
  // most; a sink with less to do (an echo, a screen redrawn) gets it at once.
  gathering(end) {
    if (this.inflight < this.chunk) return false;
    if (this.room() - this.inflight < this.chunk) return true; // until more is taken
    if (end - this.offset >= this.chunk || this.gathered) {
      this.gathered = false;
      return false;
    }
    this.gatherTimer ??= setTimeout(() => {
      this.gatherTimer = null;
      this.gathered = true;
      this.drive();
    }, GATHER_MS);
    return true;
  }

  // The window; in a flood, only as much as the sink takes in a tenth of a
  // second, so that little is left to draw when the flood stops.
  room() {
    if (!this.flooding) return this.window;
    const perSecond = this.pace.perSecond() ?? this.window / FLOOD_SECONDS;
    return Math.min(this.window, Math.max(FLOOD_BACKLOG_MIN, perSecond * FLOOD_SECONDS));
  }

  floodBacklog() {
    return Math.max(FLOOD_BACKLOG_MIN, (this.pace.perSecond() ?? 0) * FLOOD_SECONDS);
  }

  // Whether this reader is in a flood: behind for longer than its bound's
  // worth of time, and by more than that bound (a burst such as `seq` of a
  // million lines is not), and since then not caught up.
  flooded(now = performance.now()) {
    const behind = this.transcript.size - this.offset;
    if (behind === 0) {
      this.behindSince = null;
      this.flooding = false;
      return false;
    }
    this.behindSince ??= now;
    if (
      !this.flooding &&
      now - this.behindSince >= this.skipSeconds * 1000 &&
      behind > this.pace.skipBound(this.skipSeconds, now)
    )
      this.flooding = true;
    return this.flooding;
  }

  // Passes over the whole lines from here (a line's start, with nothing in
  // flight) that the lines before `end` would push out of the sink's
  // terminal anyway. Returns the bytes passed over; 0 when none can be; or,
  // negated, how far the next line's start is, when this is not one.
  async passLines(end) {
    const kept = this.sink.linesKept?.() ?? 0;
    if (kept === 0) return 0;
    if (this.offset > 0 && (await this.byteAt(this.offset - 1)) !== 0x0a) {
      const ahead = await this.readKept(this.offset, Math.min(CHUNK, end - this.offset));
      const newline = ahead.indexOf(0x0a);
      return newline < 0 ? 0 : -(newline + 1);
    }
    // Output whose first line cannot be passed over (it moves the cursor
    // about) is told from a small read, not from the tail and a region of
    // megabytes: a catch-up through such output asks again every backlog.
    const probe = await this.readKept(this.offset, Math.min(PASS_PROBE, end - this.offset));
    if (probe.includes(0x0a) && passableLines(probe).length === 0) return 0;
    const tail = await this.startOfLastLines(end, kept);
    if (tail < 0) return 0; // lines too long to keep as many
    const upTo = Math.min(tail, this.offset + PASS_MAX);
    if (upTo <= this.offset || this.closed) return 0;
    const region = await this.readKept(this.offset, upTo - this.offset);
    const { length, pen } = passableLines(region);
    if (length === 0 || this.closed || this.held) return 0;
    this.offset += length;
    this.sink.pass(length, pen);
    return length;
  }

  // Where the last `lines` lines before `end` begin (not before this
  // reader's offset), or -1: read from the end, more each time.
  async startOfLastLines(end, lines) {
    for (let length = CHUNK; ; length *= 4) {
      const from = Math.max(this.offset, end - Math.min(length, TAIL_MAX));
      const start = startOfLastLines(await this.readKept(from, end - from), lines);
      if (start >= 0) return from + start;
      if (from === this.offset || length >= TAIL_MAX) return -1;
    }
  }

  // The bytes at `offset`, or none where a bounded transcript dropped some of
  // them: then nothing is passed over, and the next read skips what went.
  async readKept(offset, length) {
    const { start, bytes } = await this.transcript.read(offset, length);
    return start === offset ? bytes : Buffer.alloc(0);
  }

  async byteAt(offset) {
    return (await this.readKept(offset, 1))[0];
  }

  send(bytes) {
    if (this.inflight === 0) {
      this.pace.busy(true);
      this.lastProgress = performance.now();
    }
    this.inflight += bytes.length;
    this.sink.data(bytes, () => {
      this.lastProgress = performance.now();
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
  // what the sink can take. Where its lines cannot be passed over without a
  // difference (they move the cursor about, switch modes...), replaying all
  // of it would keep the screen minutes behind the application; instead jump
  // to the recent output, starting at a line's beginning (so at a
  // character's and, usually, an escape's start), once it is more than the
  // bound behind. Returns whether it skipped.
  skipIfBuried(now = performance.now()) {
    const behind = this.transcript.size - this.offset;
    if (behind <= this.pace.skipBound(this.skipSeconds, now)) return false;
    let to = this.transcript.size - SKIP_TAIL;
    const tail = Buffer.allocUnsafe(SKIP_TAIL);
    const got = fs.readSync(this.transcript.fd, tail, 0, SKIP_TAIL, to);
    const newline = tail.subarray(0, got).indexOf(0x0a);
    if (newline >= 0) to += newline + 1;
    this.skipTo(to);
    return true;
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
