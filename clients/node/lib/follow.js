'use strict';
// Following `<id>_buf`: the transcript as it is written, at disk speed, and the
// end of the session, as an async iterator, with the keep-alive fetches in the
// same event loop.
//
// News comes from an inotify watch on the file (fs.watch: it grew, or its link
// count changed when the session removed it); where no watch can be had, the
// file is looked at every 50 ms. Node has no pidfd, so while the follower has
// caught up it looks once a second whether the application and the session's
// main process are still there (a session killed outright removes nothing).
//
// A bounded transcript gives its oldest bytes back to the disk by punching
// holes at its front, always one prefix ending at a multiple of the chunk.
// Without lseek(SEEK_DATA) the reader's rule is: read, then look at the size S;
// every byte below H(S) = floor(max(0, S - L) / C) * C may have been a hole and
// is skipped, never delivered. It needs the limit L, which the starter of the
// session knows (a Session this client started remembers it).

const fs = require('node:fs');
const { promisify } = require('node:util');
const { setTimeout: sleep } = require('node:timers/promises');
const protocol = require('./protocol');
const { noSession, notARegularFile, openError } = require('./errors');
const { fetchBatch } = require('./fifo');
const { readSessionPid, sessionAlive, findMainPid, processRunning } = require('./liveness');

const { O_RDONLY, O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC } = fs.constants;
const openFd = promisify(fs.open);
const fstat = promisify(fs.fstat);
const read = promisify(fs.read);

// Where no inotify watch can be had: how often the file is looked at.
const STAND_IN_STEP_MS = 50;
// While caught up: how often the application and the main process are looked at.
const END_CHECK_STEP_MS = 1000;
// While output flows, the pause between two reads: the capture's events merge
// instead of waking the follower for every block.
const FLOW_PAUSE_MS = 1;
const READ_BLOCK = 1 << 20;

// The dropped prefix of a transcript of `size` bytes under `limit` (0: none).
function holePrefix(size, limit, chunk = protocol.BUF_CHUNK) {
  if (!limit) return 0;
  return Math.floor(Math.max(0, size - limit) / chunk) * chunk;
}

// Reads up to `length` bytes at `offset` of the open transcript `fd` by the
// bounded transcript's rule. Resolves to {start, bytes, read}: `bytes` are kept
// bytes from offset `start` (at least `offset`); the bytes from `offset` to
// `start` were dropped; `read` is how many bytes the read itself returned.
async function readKept(fd, offset, length, limit) {
  const block = Buffer.allocUnsafe(length);
  const { bytesRead } = await read(fd, block, 0, length, offset);
  if (bytesRead === 0) return { start: offset, bytes: block.subarray(0, 0), read: 0 };
  const kept = limit ? Math.max(offset, holePrefix((await fstat(fd)).size, limit)) : offset;
  const bytes = block.subarray(Math.min(kept - offset, bytesRead), bytesRead);
  return { start: kept, bytes, read: bytesRead };
}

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

class Follower {
  // Use follow(), which opens it.
  constructor(paths, options) {
    this.paths = paths;
    this.offset = options.offset ?? 0;
    this.bufLimit = options.bufLimit ?? 0;
    this.mainPid = options.mainPid ?? null;
    this.keepAlive = options.keepAlive ?? true;
    this.keepAliveIntervalMs = options.keepAliveIntervalMs ?? protocol.KEEP_ALIVE_INTERVAL_MS;
    this.maxChunk = options.maxChunk ?? READ_BLOCK;
    this.deadline = options.timeoutMs == null ? null : Date.now() + options.timeoutMs;
    this.signal = options.signal;
    this.fd = null;
    this.watcher = null;
    this.wake = null; // ends the wait for news
    this.poked = false; // the watch spoke since the last read began
    this.appPid = null;
    this.removed = false; // `<id>_buf` has lost its name: the session is cleaning up
    this.applicationGone = false;
    this.finished = false; // nothing more will come and everything has been read
    this.timedOut = false;
    this.skippedBytes = 0;
    this.keepAliveFetches = 0;
  }

  async open() {
    this.fd = await openTranscript(this.paths);
    try {
      this.watcher = fs.watch(this.paths.buf, { persistent: false }, () => this.poke());
      this.watcher.on('error', () => this.unwatch());
    } catch {
      this.watcher = null; // out of inotify watches: look on a timer instead
    }
    this.appPid = await readSessionPid(this.paths);
    this.mainPid ??= await findMainPid(this.paths);
    await this.update();
    return this;
  }

  get standIn() {
    return this.watcher === null;
  }

  poke() {
    this.poked = true;
    this.wake?.();
  }

  unwatch() {
    this.watcher?.close();
    this.watcher = null;
    this.poke();
  }

  // How much the file holds now, by its open descriptor.
  async storedSize() {
    return (await fstat(this.fd)).size;
  }

  // Notes removal and the application's end; then whether everything is read.
  async update() {
    const info = await fstat(this.fd);
    if (info.nlink === 0) this.removed = true;
    if (!this.applicationGone && this.appPid !== null && !(await processRunning(this.appPid)))
      this.applicationGone = true;
    await this.checkFinished(info.size);
  }

  async checkFinished(size) {
    if (this.finished || !(this.removed || this.applicationGone) || this.offset < size) return;
    // A session killed outright leaves its files, but no process behind them.
    this.finished =
      this.removed || !(await sessionAlive(this.paths, { mainPid: this.mainPid ?? undefined }));
  }

  // What is stored past the offset, up to `maxChunk` bytes: {skip, bytes}, skip
  // being the span {from, to} dropped before it could be read (or null). The
  // offset moves on. Empty bytes when nothing new is stored now (only then are
  // removal and the end looked at).
  async readAvailable() {
    this.poked = false;
    let got = await this.readStored();
    if (got.bytes.length === 0 && got.skip === null) {
      await this.update();
      got = await this.readStored();
    }
    return got;
  }

  async readStored() {
    const {
      start,
      bytes,
      read: count,
    } = await readKept(this.fd, this.offset, this.maxChunk, this.bufLimit);
    let skip = null;
    if (start > this.offset) {
      skip = { from: this.offset, to: start };
      this.skippedBytes += start - this.offset;
    }
    if (count > 0) this.offset = start + bytes.length;
    return { skip, bytes };
  }

  // Waits for the watch, the stand-in's step, the end check's step or the
  // deadline; at once when the watch spoke since the last read began.
  async news() {
    if (this.poked) return;
    let ms = this.standIn ? STAND_IN_STEP_MS : END_CHECK_STEP_MS;
    if (this.deadline !== null) ms = Math.max(0, Math.min(ms, this.deadline - Date.now()));
    await new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.signal?.removeEventListener('abort', done);
        this.wake = null;
        resolve();
      };
      const timer = setTimeout(done, ms);
      this.signal?.addEventListener('abort', done, { once: true });
      this.wake = done;
    });
  }

  async keepAliveLoop(stop) {
    while (!stop.aborted) {
      const { status } = await fetchBatch(this.paths, { signal: stop });
      if (status === 'gone' || stop.aborted) return;
      this.keepAliveFetches += 1;
      await sleep(this.keepAliveIntervalMs, undefined, { signal: stop }).catch(() => {});
    }
  }

  // The events in the order of the transcript: {type: 'data', offset, bytes}
  // and {type: 'skip', from, to}. Ends once the session has ended and everything
  // is read (`finished`), or at the deadline (`timedOut`) or abort signal.
  async *[Symbol.asyncIterator]() {
    const stop = new AbortController();
    const keeper = this.keepAlive ? this.keepAliveLoop(stop.signal) : null;
    try {
      for (;;) {
        const { skip, bytes } = await this.readAvailable();
        if (skip !== null) yield { type: 'skip', ...skip };
        if (bytes.length > 0) yield { type: 'data', offset: this.offset - bytes.length, bytes };
        else if (this.finished) return;
        if ((this.deadline !== null && Date.now() >= this.deadline) || this.signal?.aborted) {
          this.timedOut = true;
          return;
        }
        if (bytes.length > 0 || skip !== null) await sleep(FLOW_PAUSE_MS);
        else await this.news();
      }
    } finally {
      stop.abort();
      await keeper;
      this.close();
    }
  }

  close() {
    this.watcher?.close();
    this.watcher = null;
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
  }
}

// Follows `<id>_buf` from an offset, keeping the session alive meanwhile.
// `target` is a SessionPaths or a Session this client started (its transcript
// limit and main process are then known). Options: offset (0), keepAlive (true),
// keepAliveIntervalMs (3000; it runs from a fetch's end to the next one's start,
// so keep it below the session's idle limit), bufLimit (the transcript's bound
// in bytes; 0: none), timeoutMs (none: until the session ends), signal, maxChunk.
// Rejects with a ClientError when `<id>_buf` is missing or no regular file.
async function follow(target, options = {}) {
  const isSession = target?.paths !== undefined;
  const paths = isSession ? target.paths : target;
  const defaults = isSession ? { bufLimit: target.bufLimit, mainPid: target.pid } : {};
  return new Follower(paths, { ...defaults, ...options }).open();
}

module.exports = { follow, Follower, readKept, holePrefix, openTranscript };
