'use strict';
// The session's FIFOs, used without ever blocking the event loop.
//
// A fetch must not poll: on Linux a non-blocking read end that no writer has
// opened yet reads as end-of-file, exactly like one whose writer has already
// closed, so reading cannot tell "not started" from "done". Waiting for
// readiness can: the kernel reports a FIFO's hang-up to epoll only after a
// writer has come since the reader opened it. So the read end is handed to the
// event loop as a stream, which wakes only for the writer's bytes and its close.

const fs = require('node:fs');
const net = require('node:net');
const { promisify } = require('node:util');

const { O_RDONLY, O_WRONLY, O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC } = fs.constants;

const READ_BLOCK = 4096;
const openFd = promisify(fs.open);
const fstat = promisify(fs.fstat);

// One descriptor held open so that a later open cannot fail for want of one:
// when something else took all the others (connections, say), the session's
// keep-alive fetch still gets its FIFO. The swap is synchronous, so nothing
// else this process does can take the freed number in between.
class SpareDescriptor {
  constructor() {
    this.fd = null;
    this.refill();
  }

  refill() {
    if (this.fd !== null) return;
    try {
      this.fd = fs.openSync('/dev/null', O_RDONLY | O_CLOEXEC);
    } catch {
      // Out of descriptors now; the next refill tries again.
    }
  }

  // Opens `path` (never blocking: `flags` has O_NONBLOCK) in the spare's place.
  openInstead(path, flags) {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
    return fs.openSync(path, flags);
  }

  close() {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
  }
}

// Opens the FIFO at `path` non-blocking and returns the raw descriptor, or null
// when it does not exist or has no reader. A symbolic link or a file that is not
// a FIFO is refused, as the session never makes one. With `spare`, the open
// takes the spare descriptor's place.
async function openFifo(path, flags, spare) {
  const all = flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  let fd;
  try {
    fd = spare ? spare.openInstead(path, all) : await openFd(path, all);
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENXIO' || err.code === 'ELOOP') return null;
    throw err;
  }
  if (!(spare ? fs.fstatSync(fd) : await fstat(fd)).isFIFO()) {
    fs.closeSync(fd);
    return null;
  }
  return fd;
}

// Takes whatever already sits in the FIFO. Bytes left in it when the last
// reader closes are discarded by the kernel, so every early exit goes through
// here. The reads cannot block.
function drainSync(fd, chunks) {
  const block = Buffer.alloc(READ_BLOCK);
  for (;;) {
    let got;
    try {
      got = fs.readSync(fd, block, 0, block.length, null);
    } catch {
      return; // EAGAIN: nothing more is there
    }
    if (got === 0) return;
    chunks.push(Buffer.from(block.subarray(0, got)));
  }
}

// Performs exactly one fetch of the output FIFO at `path`: opens it, reads the
// batch until the writer closes, and closes it. Gives up at `deadlineMs` or when
// `signal` aborts. Returns {bytes, complete}, or null when the FIFO is gone.
// With a SpareDescriptor, the FIFO takes its place for the fetch.
async function fetchBatch(path, { deadlineMs, signal, spare }) {
  let fd;
  try {
    fd = await openFifo(path, O_RDONLY, spare);
  } finally {
    if (fd === undefined || fd === null) spare?.refill();
  }
  if (fd === null) return null;
  const chunks = [];
  const stream = new net.Socket({ fd, readable: true, writable: false });
  const complete = await new Promise((resolve) => {
    const finish = (done) => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      resolve(done);
    };
    const onAbort = () => finish(false);
    const timer = setTimeout(onAbort, deadlineMs);
    signal?.addEventListener('abort', onAbort, { once: true });
    if (signal?.aborted) onAbort();
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.once('end', () => finish(true));
    stream.once('error', () => finish(false));
  });
  if (!complete) drainSync(fd, chunks);
  stream.destroy(); // closes the descriptor at once
  spare?.refill();
  return { bytes: Buffer.concat(chunks), complete };
}

// Opens the input FIFO at `path` as a writable stream of the event loop: a
// full FIFO (the application is not reading) waits for room in epoll, never in
// a timer. Returns null when the session is gone.
async function openInput(path) {
  const fd = await openFifo(path, O_WRONLY);
  if (fd === null) return null;
  const stream = new net.Socket({ fd, readable: false, writable: true });
  // EPIPE once the session closed its end; the session's end is noticed elsewhere.
  stream.on('error', () => stream.destroy());
  return stream;
}

// Writes one control line into the FIFO at `path`. The session holds a read
// end, so the non-blocking open and the short write do not wait. Returns false
// when the FIFO is gone or full.
async function writeLine(path, line) {
  const fd = await openFifo(path, O_WRONLY);
  if (fd === null) return false;
  try {
    return fs.writeSync(fd, line) === Buffer.byteLength(line);
  } catch {
    return false;
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { fetchBatch, openInput, writeLine, openFifo, SpareDescriptor };
