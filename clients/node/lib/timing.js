'use strict';
// Reading `<id>_time`: when each block of the transcript came in. One line per
// stored block (or per run of blocks the capture merged while output flowed):
// seconds since the previous line's block, with six decimals, a space, the
// length in bytes. The times are summed as whole microseconds, so that they do
// not drift however long the file.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const { ClientError, shown, notARegularFile, openError } = require('./errors');

const { O_RDONLY, O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC } = fs.constants;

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

module.exports = { readTiming, parseTiming };
