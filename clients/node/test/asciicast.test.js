'use strict';
// The asciicast v2 writer: one stream of text across blocks, the resizes in
// their place, and a file the distribution's player reads back as the transcript.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');
const { scratch } = require('./helpers');

function record(blocks, header = {}) {
  const lines = [];
  const writer = new qorvel.AsciicastWriter((line) => lines.push(line), [90, 20], header);
  blocks.forEach((block, number) => writer.output(0.5 * number, Buffer.from(block)));
  writer.finish();
  return lines.map((line) => JSON.parse(line));
}

test('text is one stream across blocks', () => {
  const euro = Buffer.from('€');
  const cases = [
    [
      [
        Buffer.from('one'),
        euro.subarray(0, 1),
        Buffer.concat([euro.subarray(1), Buffer.from('!')]),
      ],
      ['one', '€!'],
    ],
    [[euro.subarray(0, 2), euro.subarray(2)], ['€']],
    [[Buffer.from([0x61, 0xff, 0x62])], ['a\ufffdb']],
    [
      [Buffer.from([0x61, 0xe2, 0x82]), Buffer.from('b')],
      ['a', '\ufffdb'],
    ],
    [[Buffer.from([0x74, 0xe2, 0x82])], ['t', '\ufffd']],
    [[Buffer.from([0xed, 0xa0, 0x80])], ['\ufffd\ufffd\ufffd']],
  ];
  for (const [blocks, texts] of cases) {
    const events = record(blocks).slice(1);
    assert.deepEqual(
      events.map((event) => event[2]),
      texts,
    );
    assert.ok(events.every((event) => event[1] === 'o'));
  }
});

test('the header says size, start and what was dropped', () => {
  assert.deepEqual(record([])[0], { version: 2, width: 90, height: 20 });
  assert.equal(record([], { timestamp: 1700000000.7 })[0].timestamp, 1700000000);
  assert.equal(record([], { skippedBytes: 5 * 2 ** 20 })[0].skipped_bytes, 5 * 2 ** 20);
});

test('resizes fall between the blocks by time', async (t) => {
  const where = scratch(t);
  fs.writeFileSync(where.path('t_buf'), 'abcdef');
  fs.writeFileSync(where.path('t_time'), '0.100000 2\n0.400000 2\n0.500000 2\n');
  const lines = [];
  await qorvel.exportAsciicast((line) => lines.push(line), {
    transcript: where.path('t_buf'),
    timing: where.path('t_time'),
    size: '80x24',
    resizes: [
      [2.0, { columns: 10, rows: 5 }],
      [0.3, '100x30'],
    ],
  });
  assert.deepEqual(
    lines.slice(1).map((line) => JSON.parse(line)),
    [
      [0.1, 'o', 'ab'],
      [0.3, 'r', '100x30'],
      [0.5, 'o', 'cd'],
      [1.0, 'o', 'ef'],
      [2.0, 'r', '10x5'],
    ],
  );
});

const hasPlayer = ['asciinema', 'script'].every(
  (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0,
);

test(
  'asciinema cat gives back the transcript',
  { skip: !hasPlayer && 'no asciinema or script' },
  (t) => {
    const where = scratch(t);
    const transcript = Buffer.from('plain, ünïcödé €, \x1b[1mbold\x1b[0m\r\n'.repeat(50));
    const cast = where.path('s.cast');
    const out = fs.openSync(cast, 'w');
    const writer = new qorvel.AsciicastWriter((line) => fs.writeSync(out, line), '80x24', {
      timestamp: Date.now() / 1000,
    });
    for (let at = 0; at < transcript.length; at += 7)
      writer.output(at / 1e4, transcript.subarray(at, at + 7));
    writer.finish();
    fs.closeSync(out);
    // It prints through the terminal it is given, which it puts in raw mode.
    const played = spawnSync('script', ['-qec', `asciinema cat ${cast}`, '/dev/null'], {
      timeout: 20000,
      maxBuffer: 1 << 24,
    });
    assert.equal(played.status, 0, String(played.stderr));
    assert.ok(played.stdout.equals(transcript));
  },
);

test('a front-end that holds the transcript and the timing file open exports after their names went', async (t) => {
  const where = scratch(t);
  const paths = where.paths('held');
  fs.writeFileSync(paths.buf, 'one\ntwo\n');
  fs.writeFileSync(paths.time, '0.250000 4\n1.500000 4\n');
  const transcript = await qorvel.Transcript.open(paths);
  t.after(() => transcript.close());
  const timing = await qorvel.openTiming(paths.time);
  t.after(() => fs.closeSync(timing));
  assert.equal(await qorvel.openTiming(where.path('none_time')), null);
  fs.unlinkSync(paths.buf); // as the session does at its end
  fs.unlinkSync(paths.time);
  const lines = [];
  const events = await qorvel.exportAsciicast((line) => lines.push(line), {
    transcript,
    timing,
    size: [80, 24],
    resizes: [[1, [100, 30]]],
  });
  assert.equal(events, 3);
  assert.deepEqual(
    lines.slice(1).map((line) => JSON.parse(line)),
    [
      [0.25, 'o', 'one\n'],
      [1, 'r', '100x30'],
      [1.75, 'o', 'two\n'],
    ],
  );
  // Read again, from the start: the descriptors were not used up.
  assert.deepEqual(
    (await qorvel.readTimingFrom(timing)).map((entry) => entry.offset),
    [0, 4],
  );
});
