'use strict';
// One open `<id>_buf` that any number of readers share, each at its own offset:
// a front-end that serves several pages of one session opens the transcript
// once and watches it once. It knows the size as last looked at, tells its
// listeners when that grew or the file lost its name, and reads by the bounded
// transcript's rule, so that no reader ever takes a hole's zeros for output.
//
// News comes from an inotify watch on the file (fs.watch: it grew, or its link
// count changed when the session removed it); where no watch can be had, the
// size is looked at every 50 ms instead. An open descriptor stays readable
// after the session removed the file.
//
// A bounded transcript gives its oldest bytes back to the disk by punching
// holes at its front, always one prefix ending at a multiple of the chunk.
// Without lseek(SEEK_DATA) the reader's rule is: read, then look at the size S;
// every byte below H(S) = floor(max(0, S - L) / C) * C may have been a hole and
// is skipped, never delivered. It needs the limit L, which the starter of the
// session knows (a Session this client started remembers it).

const fs = require('node:fs');
const { EventEmitter } = require('node:events');
const { promisify } = require('node:util');
const protocol = require('./protocol');
const { noSession, notARegularFile, openError } = require('./errors');

const { O_RDONLY, O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC } = fs.constants;
const openFd = promisify(fs.open);
const fstat = promisify(fs.fstat);
const read = promisify(fs.read);

// Where no inotify watch can be had: how often the file is looked at.
const STAND_IN_STEP_MS = 50;

// The dropped prefix of a transcript of `size` bytes under `limit` (0: none).
function holePrefix(size, limit, chunk = protocol.BUF_CHUNK) {
  if (!limit) return 0;
  return Math.floor(Math.max(0, size - limit) / chunk) * chunk;
}

// A read this small is made at once: bytes just written come from the page
// cache in microseconds, and the way through libuv's thread pool would cost a
// front-end's echo a third of a millisecond. A larger one goes there.
const SYNC_READ_MAX = 256 * 1024;

// Reads up to `length` bytes at `offset` of the open transcript `fd` by the
// bounded transcript's rule. Resolves to {start, bytes, read}: `bytes` are kept
// bytes from offset `start` (at least `offset`); the bytes from `offset` to
// `start` were dropped; `read` is how many bytes the read itself returned.
async function readKept(fd, offset, length, limit) {
  const block = Buffer.allocUnsafe(length);
  const small = length <= SYNC_READ_MAX;
  const bytesRead = small
    ? fs.readSync(fd, block, 0, length, offset)
    : (await read(fd, block, 0, length, offset)).bytesRead;
  if (bytesRead === 0) return { start: offset, bytes: block.subarray(0, 0), read: 0 };
  const size = () => (small ? fs.fstatSync(fd).size : fstat(fd).then((info) => info.size));
  const kept = limit ? Math.max(offset, holePrefix(await size(), limit)) : offset;
  const bytes = block.subarray(Math.min(kept - offset, bytesRead), bytesRead);
  return { start: kept, bytes, read: bytesRead };
}

// A read-only descriptor of `paths.buf`, which must be a regular file; a
// ClientError when it is missing, a symbolic link or of another kind.
async function openTranscript(paths) {
  let fd;
  try {
    fd = await openFd(paths.buf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } catch (err) {
    if (err.code === 'ENOENT') throw noSession(paths.id, paths.buf);
    throw openError(paths.buf, err);
  }
  const regular = await fstat(fd).then(
    (info) => info.isFile(),
    () => false,
  );
  if (regular) return fd;
  fs.closeSync(fd);
  throw notARegularFile(paths.buf);
}

// Emits 'change' when the size grew, the file lost its name, finish() was
// called or the transcript was closed. Use Transcript.open().
class Transcript extends EventEmitter {
  constructor(paths, fd, bufLimit) {
    super();
    this.setMaxListeners(0); // one per reader
    this.paths = paths;
    this.fd = fd;
    this.bufLimit = bufLimit;
    this.size = 0; // bytes stored, as last looked at
    this.removed = false; // the session removed `<id>_buf`: it is cleaning up
    this.final = false; // finish() said no more bytes will come
    this.watcher = null;
    this.poll = null;
  }

  // Opens `paths.buf` and starts watching it. `bufLimit`: the transcript's
  // bound in bytes (0: none). Rejects with a ClientError as openTranscript().
  static async open(paths, { bufLimit = 0 } = {}) {
    const transcript = new Transcript(paths, await openTranscript(paths), bufLimit);
    transcript.watch();
    transcript.poke();
    return transcript;
  }

  watch() {
    try {
      this.watcher = fs.watch(this.paths.buf, { persistent: false }, () => this.poke());
      this.watcher.on('error', () => this.lookOnATimer());
    } catch {
      this.lookOnATimer(); // out of inotify watches
    }
  }

  lookOnATimer() {
    this.watcher?.close();
    this.watcher = null;
    this.poll ??= setInterval(() => this.poke(), STAND_IN_STEP_MS).unref();
  }

  // Whether a timer stands in for the watch.
  get standIn() {
    return this.watcher === null && this.fd !== null;
  }

  // Looks at the file now (its size, whether it still has a name); emits
  // 'change' when either changed. Returns the size.
  poke() {
    if (this.fd === null) return this.size;
    const { size, nlink } = fs.fstatSync(this.fd);
    const removed = nlink === 0;
    if (size > this.size || removed !== this.removed) {
      this.size = Math.max(size, this.size);
      this.removed = removed;
      this.emit('change');
    }
    return this.size;
  }

  // The caller knows that no more bytes will come (the application has ended
  // and its last output is in): a reader that reaches the size has it all.
  finish() {
    this.poke();
    this.final = true;
    this.emit('change');
  }

  // Up to `length` bytes at `offset`, by the reader's rule: {start, bytes,
  // read} as readKept(), `start` past `offset` when bytes were dropped.
  read(offset, length) {
    return readKept(this.fd, offset, length, this.bufLimit);
  }

  // The prefix known to be dropped, by the size as last looked at.
  get droppedTo() {
    return holePrefix(this.size, this.bufLimit);
  }

  close() {
    clearInterval(this.poll);
    this.poll = null;
    this.watcher?.close();
    this.watcher = null;
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
    this.emit('change');
  }
}

module.exports = { Transcript, readKept, holePrefix, openTranscript, STAND_IN_STEP_MS };
