'use strict';
// Moves bytes through a session's FIFOs without ever blocking the event loop.
//
// Both FIFOs are opened non-blocking. A fetch must not poll: on Linux a
// non-blocking read end that no writer has opened yet reads as end-of-file,
// exactly like one whose writer has already closed, so reading cannot tell
// "not started" from "done". Waiting for readiness can: the kernel reports a
// FIFO's hang-up to poll/epoll only after a writer has come since the reader
// opened it. So the read end is handed to the event loop as a stream, which
// wakes only for the writer's bytes and its close.

const fs = require('node:fs');
const net = require('node:net');
const { promisify } = require('node:util');

const { O_RDONLY, O_WRONLY, O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC } = fs.constants;

const RETRY_STEP_MS = 10; // a full input FIFO is tried again this often
const READ_BLOCK = 4096;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Result of one fetch: the bytes, and whether the batch was seen to its end.
// `complete` is false when the deadline passed or the fetch was aborted.
class Batch {
  constructor(bytes, complete) {
    this.bytes = bytes;
    this.complete = complete;
  }
}

const openFd = promisify(fs.open);
const fstat = promisify(fs.fstat);
const closeFd = promisify(fs.close);
const writeFd = promisify(fs.write);

// Opens `path` and returns the raw descriptor, or null when it does not
// exist. A symbolic link or a file that is not a FIFO is refused, as the
// session never makes one.
async function openFifo(path, flags) {
  let fd;
  try {
    fd = await openFd(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENXIO' || err.code === 'ELOOP') return null;
    throw err;
  }
  if (!(await fstat(fd)).isFIFO()) {
    await closeFd(fd);
    return null;
  }
  return fd;
}

// Takes whatever already sits in the FIFO. Bytes left in it when the last
// reader closes are discarded by the kernel, and the writer counts them as
// delivered, so every early exit goes through here. The reads cannot block.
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
// batch the writer delivers until the writer closes, and closes it. Gives up at
// `deadlineMs` or when `signal` aborts, returning what arrived. Returns null
// when the FIFO does not exist (the session is gone).
async function fetchBatch(path, { deadlineMs, signal }) {
  const fd = await openFifo(path, O_RDONLY);
  if (fd === null) return null;
  const chunks = [];
  // From here the stream owns the descriptor.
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
  stream.destroy();
  return new Batch(Buffer.concat(chunks), complete);
}

// Writes all of `bytes` into the input FIFO at `path`. A full FIFO (the
// application is not reading) is retried until `deadlineMs`. Returns false when
// the FIFO has no reader or does not exist (the session is gone); throws with
// code 'ETIMEDOUT' when the bytes could not all be written in time.
async function writeAll(path, bytes, { deadlineMs }) {
  const fd = await openFifo(path, O_WRONLY);
  if (fd === null) return false;
  const giveUpAt = Date.now() + deadlineMs;
  try {
    let offset = 0;
    while (offset < bytes.length) {
      try {
        offset += (await writeFd(fd, bytes, offset, bytes.length - offset, null)).bytesWritten;
        continue;
      } catch (err) {
        if (err.code === 'EPIPE') return false;
        if (err.code !== 'EAGAIN' && err.code !== 'EWOULDBLOCK') throw err;
      }
      if (Date.now() >= giveUpAt) {
        const err = new Error('the application does not read its input');
        err.code = 'ETIMEDOUT';
        throw err;
      }
      await sleep(RETRY_STEP_MS);
    }
  } finally {
    await closeFd(fd);
  }
  return true;
}

module.exports = { fetchBatch, writeAll, Batch };
