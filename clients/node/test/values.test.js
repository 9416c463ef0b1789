'use strict';
// The client's parsing and formatting of sizes, transcript bounds and timing files.

const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');

test('sizes: COLSxROWS, each 1 to 10000, nothing around it', () => {
  const cases = [
    ['80x24', { columns: 80, rows: 24 }],
    ['1x1', { columns: 1, rows: 1 }],
    ['10000x10000', { columns: 10000, rows: 10000 }],
    ['0x24', null],
    ['80x10001', null],
    ['80X24', null],
    [' 80x24', null],
    ['80x24\n', null],
    ['+80x24', null],
    ['80x', null],
    ['x24', null],
  ];
  for (const [text, wanted] of cases) assert.deepEqual(qorvel.parseSize(text), wanted, text);
});

test('a size out of range is one line naming the bounds', async () => {
  const paths = new qorvel.SessionPaths('/nonexistent/s');
  for (const size of [{ columns: 0, rows: 24 }, [80, 10001], '80x0', { columns: 80.5, rows: 24 }]) {
    await assert.rejects(qorvel.sendSize(paths, size), (err) => {
      assert.ok(err instanceof qorvel.ClientError);
      assert.match(err.message, /^bad terminal size .*: columns and rows are 1\.\.10000$/);
      return true;
    });
  }
});

test('transcript bounds: bytes or K, M, G; 0 or 1M to 1024G', () => {
  const good = [
    [0, 0],
    ['0', 0],
    ['1M', 2 ** 20],
    ['64M', 64 * 2 ** 20],
    ['1048576', 2 ** 20],
    ['2048K', 2 * 2 ** 20],
    ['1024G', 2 ** 40],
  ];
  for (const [value, wanted] of good) assert.equal(qorvel.parseBufLimit(value), wanted, value);
  for (const value of ['1023K', 1048575, '1025G', '64m', '64MB', '', '-1M', '1.5M', true, 1.5])
    assert.throws(() => qorvel.parseBufLimit(value), /1M to 1024G/, String(value));
});

test('timing lines give times, offsets and lengths', () => {
  const entries = qorvel.parseTiming(Buffer.from('0.010000 3\n0.400000 2\n1.5 5\n'));
  assert.deepEqual(
    entries.map((e) => [e.time, e.delay, e.offset, e.length]),
    [
      [0.01, 0.01, 0, 3],
      [0.41, 0.4, 3, 2],
      [1.91, 1.5, 5, 5],
    ],
  );
});

test('a timing line being written is left out; times do not drift', () => {
  assert.equal(qorvel.parseTiming(Buffer.from('0.010000 3\n0.40')).length, 1);
  assert.deepEqual(qorvel.parseTiming(Buffer.alloc(0)), []);
  const many = qorvel.parseTiming(Buffer.from('0.000001 1\n'.repeat(100000)));
  assert.equal(many.at(-1).time, 0.1); // a float sum of the delays is not
});

test('a malformed timing line is named', () => {
  for (const text of ['0.1 3\nx 2\n', '0.1 3\n0.2\n', '0.1 3\n0.2 -1\n', '0.1 3\n0.2 2 1\n'])
    assert.throws(
      () => qorvel.parseTiming(Buffer.from(text), 't_time'),
      (err) =>
        err instanceof qorvel.ClientError &&
        err.message === "t_time: line 2 is not 'SECONDS LENGTH'",
    );
});

test('session paths: the id and the suffixes, nothing between', () => {
  for (const [id, dir, name] of [
    ['s1', '.', 's1'],
    ['/s1', '/', 's1'],
    ['a/b/s1', 'a/b', 's1'],
  ]) {
    const paths = new qorvel.SessionPaths(id);
    assert.deepEqual([paths.dir, paths.name], [dir, name]);
    assert.deepEqual(
      [paths.pid, paths.buf, paths.time, paths.out, paths.ctl, paths.in],
      qorvel.protocol.SUFFIXES.map((suffix) => id + suffix),
    );
  }
  for (const bad of ['', 'dir/'])
    assert.throws(() => new qorvel.SessionPaths(bad), qorvel.ClientError);
  assert.throws(() => new qorvel.SessionPaths('a\nb/'), /session id a\?b\/ ends in '\/'/);
});
