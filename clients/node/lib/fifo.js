'use strict';
// The session's FIFOs, used without ever blocking the event loop.
//
// A fetch must not read to find out whether the session has answered: on Linux a
// non-blocking read end that no writer has opened yet reads as end-of-file,
// exactly like one whose writer has already closed. Waiting for readiness can
// tell them apart: the kernel reports a FIFO's hang-up to epoll only after a
// writer has come since the reader opened it. So the read end is handed to the
// event loop as a stream, which wakes only for the writer's bytes and its close.
//
// The opens are synchronous: a non-blocking open of a FIFO in a local directory
// returns at once, and a trip through libuv's thread pool costs a front-end that
// keeps a thousand sessions alive many times what the call itself does.

const fs = require('node:fs');
const net = require('node:net');
const protocol = require('./protocol');
const { notAFifo, openError } = require('./errors');
const { checkSize, formatSize } = require('./size');

const { O_RDONLY, O_WRONLY, O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC } = fs.constants;

const READ_BLOCK = 4096;
const TYPE_LIMIT_MS = 5000;

// One descriptor held open so that a later open cannot fail for want of one:
// when something else took all the others (a server's connections, say), a
// session's keep-alive fetch still gets its FIFO. It is only used then: an
// open that fails with EMFILE is made again in its place. The swap is
// synchronous, so nothing else this process does can take the freed number in
// between.
class SpareDescriptor {
  constructor() {
    this.fd = null;
    this.refill();
  }

  // Takes a descriptor again if it has none (after an open in its place).
  refill() {
    if (this.fd !== null) return;
    try {
      this.fd = fs.openSync('/dev/null', O_RDONLY | O_CLOEXEC);
    } catch {
      // Out of descriptors now; the next refill tries again.
    }
  }

  // Opens `path` with `flags` (non-blocking, so the open never waits), in the
  // spare's place when no other descriptor is left; throws as fs.openSync.
  open(path, flags) {
    try {
      return fs.openSync(path, flags);
    } catch (err) {
      if ((err.code !== 'EMFILE' && err.code !== 'ENFILE') || this.fd === null) throw err;
    }
    this.close();
    return fs.openSync(path, flags);
  }

  close() {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
  }
}

function isFifoSync(fd) {
  try {
    return fs.fstatSync(fd).isFIFO();
  } catch {
    return false;
  }
}

// A non-blocking descriptor of the FIFO at `path`, or null when it is missing,
// has no reader (for writing: ENXIO) or, with `lenient`, is a symbolic link or
// no FIFO. Otherwise such a name is refused with a ClientError. With `spare`
// (a SpareDescriptor) the open takes the spare's place when no other
// descriptor is left.
async function openFifo(path, flags, { lenient = false, spare } = {}) {
  const all = flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  let fd;
  try {
    fd = spare ? spare.open(path, all) : fs.openSync(path, all);
  } catch (err) {
    spare?.refill();
    if (err.code === 'ENOENT' || err.code === 'ENXIO') return null;
    if (lenient && err.code === 'ELOOP') return null;
    throw openError(path, err);
  }
  if (isFifoSync(fd)) return fd;
  fs.closeSync(fd);
  spare?.refill();
  if (lenient) return null;
  throw notAFifo(path);
}

// Takes whatever already sits in the FIFO: bytes left in it when the last reader
// closes are discarded by the kernel, so an early end goes through here.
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

// One fetch of `<id>_out` with a deadline: opens it, reads the batch until the
// session closes its end, closes it. Resolves to {status, bytes}: status 'batch'
// (a whole batch; it may be empty), 'gone' (`<id>_out` is missing or not a FIFO:
// the session has ended) or 'timed_out' (the deadline passed, or `signal`
// aborted, before the batch ended; bytes holds what had come, and the rest comes
// with the next fetch). With `spare` (a SpareDescriptor) `<id>_out` is opened
// in its place when every other descriptor is taken, so the fetch works then
// too; the spare is taken again after the fetch.
async function fetchBatch(paths, { timeoutMs = protocol.FETCH_LIMIT_MS, signal, spare } = {}) {
  const fd = await openFifo(paths.out, O_RDONLY, { lenient: true, spare });
  if (fd === null) return { status: 'gone', bytes: Buffer.alloc(0) };
  const chunks = [];
  const stream = new net.Socket({ fd, readable: true, writable: false });
  const status = await new Promise((resolve) => {
    const finish = (result) => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      resolve(result);
    };
    const onAbort = () => finish('timed_out');
    const timer = setTimeout(onAbort, timeoutMs);
    signal?.addEventListener('abort', onAbort, { once: true });
    if (signal?.aborted) onAbort();
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.once('end', () => finish('batch'));
    stream.once('error', () => finish('gone'));
  });
  if (status !== 'batch') drainSync(fd, chunks);
  stream.destroy(); // closes the descriptor at once
  spare?.refill();
  return { status, bytes: Buffer.concat(chunks) };
}

// Types `bytes` (a string is sent as UTF-8) into the session: opens `<id>_in`
// without blocking, writes every byte (waiting for room up to the deadline),
// closes. Resolves to false when the session does not take input (it has ended)
// or the deadline passed first; bytes written before are typed. Rejects with a
// ClientError when `<id>_in` is a symbolic link or no FIFO.
async function typeBytes(paths, bytes, { timeoutMs = TYPE_LIMIT_MS } = {}) {
  const fd = await openFifo(paths.in, O_WRONLY);
  if (fd === null) return false;
  let rest = Buffer.from(bytes);
  try {
    rest = rest.subarray(rest.length === 0 ? 0 : fs.writeSync(fd, rest));
  } catch (err) {
    if (err.code !== 'EAGAIN') {
      fs.closeSync(fd);
      return false; // nobody reads any more: the session has ended
    }
  }
  if (rest.length === 0) {
    fs.closeSync(fd);
    return true;
  }
  // The FIFO is full: the event loop says when there is room.
  const stream = new net.Socket({ fd, readable: false, writable: true });
  const written = await new Promise((resolve) => {
    const finish = (done) => {
      clearTimeout(timer);
      resolve(done);
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    stream.once('error', () => finish(false));
    stream.write(rest, (err) => finish(!err));
  });
  stream.destroy();
  return written;
}

// `<id>_in` as a writable stream of the event loop, for keys that come one by
// one: a full FIFO (the application is not reading) waits for room in epoll.
// Resolves to null when the session is gone; an EPIPE once it ends destroys the
// stream (its 'close' says so).
async function openInput(paths) {
  const fd = await openFifo(paths.in, O_WRONLY);
  if (fd === null) return null;
  const stream = new net.Socket({ fd, readable: false, writable: true });
  stream.on('error', () => stream.destroy());
  return stream;
}

// Writes `size COLSxROWS\n` to `<id>_ctl` (non-blocking open, one write, close):
// the session sets its terminal to that size and makes the application redraw,
// also when the size did not change. Resolves to false when the session does not
// take it (it has ended). Rejects with a ClientError for a size out of range, or
// when `<id>_ctl` is a symbolic link or no FIFO. Never waits.
async function sendSize(paths, size) {
  const line = `${protocol.SIZE_COMMAND}${formatSize(checkSize(size))}\n`;
  const fd = await openFifo(paths.ctl, O_WRONLY);
  if (fd === null) return false;
  try {
    // Shorter than PIPE_BUF: the line goes in whole or not at all.
    return fs.writeSync(fd, line) === Buffer.byteLength(line);
  } catch {
    return false;
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = {
  SpareDescriptor,
  openFifo,
  fetchBatch,
  typeBytes,
  openInput,
  sendSize,
  TYPE_LIMIT_MS,
};
