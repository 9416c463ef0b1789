'use strict';
// Following `<id>_buf`: the transcript as it is written, at disk speed, and the
// end of the session, as an async iterator, with the keep-alive fetches in the
// same event loop.
//
// The follower reads through a Transcript of its own (lib/transcript.js: the
// inotify watch, or a timer where none can be had, and the bounded
// transcript's rule). Node has no pidfd, so while the follower has caught up
// it looks once a second whether the application and the session's main
// process are still there (a session killed outright removes nothing).

const { setTimeout: sleep } = require('node:timers/promises');
const protocol = require('./protocol');
const { fetchBatch } = require('./fifo');
const { readSessionPid, sessionAlive, findMainPid, processRunning } = require('./liveness');
const { Transcript } = require('./transcript');

// While caught up: how often the application and the main process are looked at.
const END_CHECK_STEP_MS = 1000;
// While output flows, the pause between two reads: the capture's events merge
// instead of waking the follower for every block.
const FLOW_PAUSE_MS = 1;
const READ_BLOCK = 1 << 20;

class Follower {
  // Use follow(), which opens it.
  constructor(paths, options) {
    this.paths = paths;
    this.offset = options.offset ?? 0;
    this.bufLimit = options.bufLimit ?? 0;
    this.mainPid = options.mainPid ?? null;
    this.keepAlive = options.keepAlive ?? true;
    this.keepAliveIntervalMs = options.keepAliveIntervalMs ?? protocol.KEEP_ALIVE_MS;
    this.maxChunk = options.maxChunk ?? READ_BLOCK;
    this.deadline = options.timeoutMs == null ? null : Date.now() + options.timeoutMs;
    this.signal = options.signal;
    this.transcript = null;
    this.wake = null; // ends the wait for news
    this.poked = false; // the transcript changed since the last read began
    this.appPid = null;
    this.applicationGone = false;
    this.finished = false; // nothing more will come and everything has been read
    this.timedOut = false;
    this.skippedBytes = 0;
    this.keepAliveFetches = 0;
  }

  async open() {
    this.transcript = await Transcript.open(this.paths, { bufLimit: this.bufLimit });
    this.transcript.on('change', () => this.poke());
    this.appPid = await readSessionPid(this.paths);
    this.mainPid ??= await findMainPid(this.paths);
    await this.update();
    return this;
  }

  // Whether a timer stands in for the inotify watch.
  get standIn() {
    return this.transcript.standIn;
  }

  // `<id>_buf` has lost its name: the session is cleaning up.
  get removed() {
    return this.transcript.removed;
  }

  poke() {
    this.poked = true;
    this.wake?.();
  }

  // Notes removal and the application's end; then whether everything is read.
  async update() {
    const size = this.transcript.poke();
    if (!this.applicationGone && this.appPid !== null && !(await processRunning(this.appPid)))
      this.applicationGone = true;
    await this.checkFinished(size);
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
    const { start, bytes, read: count } = await this.transcript.read(this.offset, this.maxChunk);
    let skip = null;
    if (start > this.offset) {
      skip = { from: this.offset, to: start };
      this.skippedBytes += start - this.offset;
    }
    if (count > 0) this.offset = start + bytes.length;
    return { skip, bytes };
  }

  // Waits for the transcript to change, the end check's step or the deadline;
  // at once when it changed since the last read began. Where a timer stands
  // in for the watch, the transcript's own looks bring the change.
  async news() {
    if (this.poked) return;
    let ms = END_CHECK_STEP_MS;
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
    this.transcript?.close();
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

module.exports = { follow, Follower };
