'use strict';
// Following a session's transcript (`<id>_buf`): it only grows, any number of
// readers may read it from any offset, and an open descriptor stays readable
// after the session removed the file. One Transcript per session watches the
// size; every Reader (the server's screen model, each page) walks it at its own
// pace, never more than a window of bytes ahead of what its sink has taken.

const fs = require('node:fs');
const { EventEmitter } = require('node:events');
const { promisify } = require('node:util');

const { O_RDONLY, O_NOFOLLOW, O_CLOEXEC } = fs.constants;
const read = promisify(fs.read);
const openFd = promisify(fs.open);

const FALLBACK_POLL_MS = 250; // only where no inotify watch can be had
const CHUNK = 64 * 1024;
const SKIP_TAIL = 64 * 1024; // how much recent output a skip keeps
const MIN_SKIP_BOUND = 2 * 1024 * 1024;
const MAX_SKIP_BOUND = 64 * 1024 * 1024;
const FIRST_SKIP_BOUND = 16 * 1024 * 1024; // until a reader's pace is known
const YIELD_RETRY_MS = 20;

class Transcript extends EventEmitter {
  constructor(path) {
    super();
    this.path = path;
    this.fd = null;
    this.size = 0;
    this.final = false; // the application has ended and its last bytes are in
    this.setMaxListeners(0);
  }

  async open() {
    this.fd = await openFd(this.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    try {
      // IN_MODIFY on every write: the wake-up that keeps echo fast.
      this.watcher = fs.watch(this.path, { persistent: false }, () => this.poke());
      this.watcher.on('error', () => this.pollInstead());
    } catch {
      this.pollInstead(); // out of inotify watches
    }
    this.poke();
  }

  // Without a watch, a look at the size now and then follows the file.
  pollInstead() {
    this.watcher?.close();
    this.watcher = null;
    this.poll ??= setInterval(() => this.poke(), FALLBACK_POLL_MS).unref();
  }

  // Looks at the size; tells the readers when it grew.
  poke() {
    if (this.fd === null) return;
    const { size } = fs.fstatSync(this.fd);
    if (size > this.size) {
      this.size = size;
      this.emit('grew');
    }
  }

  // No more bytes will come: readers that reach the size have seen everything.
  finish() {
    this.poke();
    this.final = true;
    this.emit('grew');
  }

  async read(offset, length) {
    const bytes = Buffer.allocUnsafe(length);
    const { bytesRead } = await read(this.fd, bytes, 0, length, offset);
    return bytes.subarray(0, bytesRead);
  }

  close() {
    clearInterval(this.poll);
    this.watcher?.close();
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
    this.emit('grew');
  }
}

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
    transcript.on('grew', this.wake);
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
    this.transcript.off('grew', this.wake);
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
      const bytes = await this.transcript.read(this.offset, Math.min(CHUNK, end - this.offset));
      if (bytes.length === 0 || this.closed || this.held) break; // read again later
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
    const from = this.offset;
    let to = this.transcript.size - SKIP_TAIL;
    const tail = Buffer.allocUnsafe(SKIP_TAIL);
    const got = fs.readSync(this.transcript.fd, tail, 0, SKIP_TAIL, to);
    const newline = tail.subarray(0, got).indexOf(0x0a);
    if (newline >= 0) to += newline + 1;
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

module.exports = { Transcript, Reader, skipMarker, CHUNK };
