'use strict';
// The bounded transcript's reader rule without lseek(SEEK_DATA): every byte
// below H(S) = floor(max(0, S - L) / C) * C, S the size looked at after the
// read, may have been a hole and is never delivered.

const fs = require('node:fs');
const util = require('node:util');

// Armed by a test: runs right after a read of the transcript, before the
// reader looks at the size (where the capture may punch meanwhile).
let afterRead = null;
const realRead = util.promisify(fs.read);
const patchedRead = fs.read.bind(fs);
patchedRead[util.promisify.custom] = async (...args) => {
  const got = await realRead(...args);
  afterRead?.();
  return got;
};
fs.read = patchedRead;

const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');
const { holePrefix, readKept } = require('../lib/transcript');
const { scratch, punchHole, pattern } = require('./helpers');

const MIB = 2 ** 20;

test('the dropped prefix of a bounded transcript', () => {
  const cases = [
    // size, limit: prefix
    [10 * MIB, 0, 0],
    [MIB, MIB, 0],
    [2 * MIB - 1, MIB, 0],
    [2 * MIB, MIB, MIB],
    [6888896, MIB, 5 * MIB],
    [100 * MIB + 5, 8 * MIB, 92 * MIB],
  ];
  for (const [size, limit, prefix] of cases) assert.equal(holePrefix(size, limit), prefix);
});

// A transcript of `size` bytes with its first `punched` bytes given back.
function transcript(t, size, punched) {
  const where = scratch(t);
  const paths = where.paths('b');
  fs.writeFileSync(paths.buf, pattern(size));
  if (punched) punchHole(paths.buf, 0, punched);
  return { where, paths };
}

test('a follower far behind skips exactly the dropped span', async (t) => {
  // 4 MiB under a limit of 2 MiB: the first 2 MiB are dropped.
  for (const offset of [0, MIB, 2 * MIB - 1]) {
    const { paths } = transcript(t, 4 * MIB, 2 * MIB);
    const follower = await qorvel.follow(paths, {
      offset,
      bufLimit: 2 * MIB,
      keepAlive: false,
      timeoutMs: 10000, // a bound: the loop ends once the whole file is read
    });
    const skips = [];
    const chunks = [];
    for await (const event of follower) {
      if (event.type === 'skip') skips.push([event.from, event.to]);
      else chunks.push(event.bytes);
      if (follower.offset === 4 * MIB) break;
    }
    assert.deepEqual(skips, [[offset, 2 * MIB]]);
    assert.ok(Buffer.concat(chunks).equals(pattern(2 * MIB, 2 * MIB)));
    assert.equal(follower.skippedBytes, 2 * MIB - offset);
    assert.equal(follower.offset, 4 * MIB);
  }
});

test('the size is looked at after the read: bytes dropped meanwhile are not delivered', async (t) => {
  const { paths } = transcript(t, 2 * MIB - 1, 0);
  const fd = fs.openSync(paths.buf, 'r');
  t.after(() => fs.closeSync(fd));
  // The read sees data, then the capture writes on and drops the first chunk.
  afterRead = () => {
    afterRead = null;
    fs.appendFileSync(paths.buf, pattern(1, 2 * MIB - 1));
    punchHole(paths.buf, 0, MIB);
  };
  const { start, bytes, read } = await readKept(fd, 0, 2 * MIB, MIB);
  assert.deepEqual([start, read], [MIB, 2 * MIB - 1]);
  assert.ok(bytes.equals(pattern(MIB - 1, MIB)));
});

test('without a limit nothing is skipped', async (t) => {
  const { paths } = transcript(t, MIB, 0);
  const fd = fs.openSync(paths.buf, 'r');
  t.after(() => fs.closeSync(fd));
  const { start, bytes } = await readKept(fd, 10, 100, 0);
  assert.equal(start, 10);
  assert.ok(bytes.equals(pattern(100, 10)));
});

test('the export of a bounded transcript holds what is kept and says how much was dropped', async (t) => {
  const { paths } = transcript(t, 4 * MIB, 2 * MIB);
  fs.writeFileSync(paths.time, '0.100000 1048576\n'.repeat(4));
  const lines = [];
  await qorvel.exportAsciicast((line) => lines.push(line), {
    transcript: paths.buf,
    timing: paths.time,
    size: '80x24',
    bufLimit: 2 * MIB,
  });
  const events = lines
    .join('')
    .trimEnd()
    .split('\n')
    .map((line) => JSON.parse(line));
  assert.equal(events[0].skipped_bytes, 2 * MIB);
  assert.deepEqual(
    events.slice(1).map((event) => event[0]),
    [0.3, 0.4],
  );
  const text = events
    .slice(1)
    .map((event) => event[2])
    .join('');
  assert.ok(Buffer.from(text).equals(pattern(2 * MIB, 2 * MIB)));
});
