'use strict';
// Keeping sessions alive without fetching again and again. A reader that
// holds `<id>_out` open is served batch after batch: the relay opens its end
// whenever a reader holds the FIFO, and waits for a reader that holds it to
// take what it wrote. So a front-end that only needs the session not to end
// by its idle limit (it follows `<id>_buf` for the output) opens `<id>_out`
// once and drains it now and then; the bytes are dropped. One timer drains
// every session's descriptor: no stream, no timer and no open per fetch, and
// no descriptor needed later (a server out of descriptors still keeps its
// sessions). If this process ends, its descriptors close and every session it
// kept ends by its idle limit.
//
// The relay hands out a batch (at most BATCH_MAX bytes) only once the last one
// was taken, so while output flows a kept session gives up one batch a drain:
// no other front-end should fetch from it.

const fs = require('node:fs');
const { notAFifo, openError } = require('./errors');

const { O_RDONLY, O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC } = fs.constants;
// The idle limit only runs while nobody holds the FIFO, so this interval is not
// bound to it: draining only lets the relay go on to its next batch. Each
// drain of an idle session costs an EAGAIN, which Node throws: not too often.
const DRAIN_MS = 10000;

class KeepAlive {
  // `drainMs`: how often the kept descriptors are drained.
  constructor({ drainMs = DRAIN_MS } = {}) {
    this.drainMs = drainMs;
    this.kept = new Map(); // paths.id -> descriptor of its `<id>_out`
    this.block = Buffer.allocUnsafe(4096);
    this.timer = null;
  }

  get size() {
    return this.kept.size;
  }

  // Starts holding `paths.out`. Resolves to false when there is no such FIFO
  // (the session has ended); rejects with a ClientError when the name is a
  // symbolic link or another kind of file.
  async add(paths) {
    if (this.kept.has(paths.id)) return true;
    let fd;
    try {
      fd = fs.openSync(paths.out, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } catch (err) {
      if (err.code === 'ENOENT') return false;
      throw openError(paths.out, err);
    }
    if (!fs.fstatSync(fd).isFIFO()) {
      fs.closeSync(fd);
      throw notAFifo(paths.out);
    }
    this.kept.set(paths.id, fd);
    this.timer ??= setInterval(() => this.drainAll(), this.drainMs).unref();
    return true;
  }

  // Lets go of `paths.out`: the session's idle limit runs from now on.
  remove(paths) {
    const fd = this.kept.get(paths.id);
    if (fd === undefined) return;
    this.kept.delete(paths.id);
    fs.closeSync(fd);
    if (this.kept.size === 0) this.stop();
  }

  // Lets go of every session.
  close() {
    for (const fd of this.kept.values()) fs.closeSync(fd);
    this.kept.clear();
    this.stop();
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
  }

  drainAll() {
    for (const fd of this.kept.values()) this.drain(fd);
  }

  // Reads what waits, without waiting: EAGAIN (the relay holds its end and has
  // written nothing more) or end-of-file (it is between batches, or gone).
  drain(fd) {
    for (;;) {
      let got;
      try {
        got = fs.readSync(fd, this.block, 0, this.block.length, null);
      } catch {
        return; // EAGAIN
      }
      if (got === 0) return;
    }
  }
}

module.exports = { KeepAlive, DRAIN_MS };
