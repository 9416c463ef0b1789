'use strict';
// Reading `<id>_time`: when each block of the transcript came in. One line per
// stored block (or per run of blocks the capture merged while output flowed):
// seconds since the previous line's block, with six decimals, a space, the
// length in bytes. The times are summed as whole microseconds, so that they do
// not drift however long the file.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const { promisify } = require('node:util');
const { ClientError, shown, notARegularFile, openError } = require('./errors');

const { O_RDONLY, O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC } = fs.constants;
const openFd = promisify(fs.open);
const fstat = promisify(fs.fstat);
const read = promisify(fs.read);

function microseconds(text) {
  const match = /^([0-9]+)(?:\.([0-9]*))?$/.exec(text);
  if (!match) return null;
  return Number(match[1]) * 1e6 + Number(((match[2] ?? '') + '000000').slice(0, 6));
}

// The entries [{time, delay, offset, length}] of a timing file's content: time
// in seconds since the capture started, delay since the previous block, offset
// where the block starts in the transcript. A last line without its newline is
// being written and is left out. A ClientError for a line that is not
// 'SECONDS LENGTH'.
function parseTiming(content, name = 'the timing file') {
  const lines = Buffer.from(content).toString('latin1').split('\n');
  lines.pop(); // the part after the last newline: empty, or being written
  const entries = [];
  let elapsed = 0;
  let offset = 0;
  lines.forEach((line, index) => {
    const fields = line.split(' ');
    const delay = fields.length === 2 ? microseconds(fields[0]) : null;
    if (delay === null || !/^[0-9]+$/.test(fields[1]))
      throw new ClientError(`${shown(name)}: line ${index + 1} is not 'SECONDS LENGTH'`);
    const length = Number(fields[1]);
    elapsed += delay;
    entries.push({ time: elapsed / 1e6, delay: delay / 1e6, offset, length });
    offset += length;
  });
  return entries;
}

// The entries of the timing file at `file` (`paths.time`, or a hard link kept of
// it). Opened without following links and without blocking; rejects with a
// ClientError when it is missing, no regular file, or holds a malformed line.
async function readTiming(file) {
  let handle;
  try {
    handle = await fsp.open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } catch (err) {
    if (err.code === 'ENOENT')
      throw new ClientError(`${shown(file)}: no timing file (does the session keep one?)`);
    throw openError(file, err);
  }
  try {
    if (!(await handle.stat()).isFile()) throw notARegularFile(file);
    return parseTiming(await handle.readFile(), file);
  } finally {
    await handle.close();
  }
}

// The entries of the timing file open as `fd` (kept open by a front-end, so it
// can be read after the session removed the name), read from its start.
async function readTimingFrom(fd, name = 'the timing file') {
  const chunks = [];
  for (let at = 0; ; ) {
    const block = Buffer.allocUnsafe(64 * 1024);
    const { bytesRead } = await read(fd, block, 0, block.length, at);
    if (bytesRead === 0) break;
    chunks.push(block.subarray(0, bytesRead));
    at += bytesRead;
  }
  return parseTiming(Buffer.concat(chunks), name);
}

// Opens the timing file at `file` for reading later (readTimingFrom): the
// descriptor, or null when there is none (the session keeps no timing file).
// A ClientError when the name is a symbolic link or no regular file.
async function openTiming(file) {
  let fd;
  try {
    fd = await openFd(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw openError(file, err);
  }
  if ((await fstat(fd)).isFile()) return fd;
  fs.closeSync(fd);
  throw notARegularFile(file);
}

module.exports = { readTiming, readTimingFrom, openTiming, parseTiming };
