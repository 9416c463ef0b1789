'use strict';
// Moves bytes through a session's FIFOs without ever blocking the event loop.
//
// Both FIFOs are opened non-blocking. On Linux a non-blocking read end that no
// writer has opened yet reads as end-of-file, exactly like one whose writer has
// already closed. So a fetch only treats end-of-file as "the batch is complete"
// once it has seen the writer: either bytes arrived, or a read said EAGAIN
// (a writer holds the FIFO but has written nothing yet).

const fs = require('node:fs');
const fsp = require('node:fs/promises');

const { O_RDONLY, O_WRONLY, O_NONBLOCK, O_NOFOLLOW } = fs.constants;

const POLL_STEP_MS = 10;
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

// Opens `path` or returns null when it does not exist; a symbolic link or a
// file that is not a FIFO is refused, as the session never makes one.
async function openFifo(path, flags) {
  let handle;
  try {
    handle = await fsp.open(path, flags | O_NONBLOCK | O_NOFOLLOW);
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENXIO' || err.code === 'ELOOP') return null;
    throw err;
  }
  const info = await handle.stat();
  if (!info.isFIFO()) {
    await handle.close();
    return null;
  }
  return handle;
}

// One non-blocking read: a Buffer with data, 'eof', or 'empty' (EAGAIN).
async function readOnce(handle, block) {
  try {
    const { bytesRead } = await handle.read(block, 0, block.length, null);
    return bytesRead === 0 ? 'eof' : Buffer.from(block.subarray(0, bytesRead));
  } catch (err) {
    if (err.code === 'EAGAIN' || err.code === 'EWOULDBLOCK') return 'empty';
    throw err;
  }
}

// Takes whatever already sits in the FIFO. Bytes left in it when the last
// reader closes are discarded by the kernel, and the writer counts them as
// delivered, so every early exit goes through here.
async function drain(handle, block, chunks) {
  for (;;) {
    const got = await readOnce(handle, block);
    if (!Buffer.isBuffer(got)) return;
    chunks.push(got);
  }
}

// Performs exactly one fetch of the output FIFO at `path`: opens it, reads the
// batch the writer delivers until the writer closes, and closes it. Gives up at
// `deadlineMs` or when `signal` aborts, returning what arrived. Returns null
// when the FIFO does not exist (the session is gone).
async function fetchBatch(path, { deadlineMs, signal }) {
  const handle = await openFifo(path, O_RDONLY);
  if (!handle) return null;
  const block = Buffer.alloc(READ_BLOCK);
  const chunks = [];
  const giveUpAt = Date.now() + deadlineMs;
  let writerSeen = false;
  let complete = false;
  try {
    while (Date.now() < giveUpAt && !(signal && signal.aborted)) {
      const got = await readOnce(handle, block);
      if (Buffer.isBuffer(got)) {
        chunks.push(got);
        writerSeen = true;
        continue;
      }
      if (got === 'eof' && writerSeen) {
        complete = true;
        break;
      }
      if (got === 'empty') writerSeen = true;
      await sleep(POLL_STEP_MS);
    }
    if (!complete) await drain(handle, block, chunks);
  } finally {
    await handle.close();
  }
  return new Batch(Buffer.concat(chunks), complete);
}

// Writes all of `bytes` into the input FIFO at `path`. A full FIFO (the
// application is not reading) is retried until `deadlineMs`. Returns false when
// the FIFO has no reader or does not exist (the session is gone); throws with
// code 'ETIMEDOUT' when the bytes could not all be written in time.
async function writeAll(path, bytes, { deadlineMs }) {
  const handle = await openFifo(path, O_WRONLY);
  if (!handle) return false;
  const giveUpAt = Date.now() + deadlineMs;
  try {
    let offset = 0;
    while (offset < bytes.length) {
      try {
        const { bytesWritten } = await handle.write(bytes, offset, bytes.length - offset, null);
        offset += bytesWritten;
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
      await sleep(POLL_STEP_MS);
    }
  } finally {
    await handle.close();
  }
  return true;
}

module.exports = { fetchBatch, writeAll, Batch, POLL_STEP_MS };
