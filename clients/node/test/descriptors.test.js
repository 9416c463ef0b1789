'use strict';
// The keep-alive fetch when the process has no descriptor left: one whose
// descriptors are all taken still opens a session's `<id>_out` through the
// spare it kept, and without that spare the open fails. A session whose
// fetches fail is ended by its idle limit, however much its front-end wants it.

const { execFileSync } = require('node:child_process');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { scratch } = require('./helpers');

const CLIENT = path.join(__dirname, '..');

// Runs in a process of its own with few descriptors: takes them all, then
// fetches once without and once with the spare made beforehand, then once
// more with the spare to show that it was taken again.
const EXHAUSTED = `
const fs = require('node:fs');
const qorvel = require(${JSON.stringify(CLIENT)});
const paths = new qorvel.SessionPaths(process.argv[1]);
(async () => {
  const spare = new qorvel.SpareDescriptor();
  const taken = [];
  for (;;) {
    try {
      taken.push(fs.openSync('/dev/null', 'r'));
    } catch (err) {
      if (err.code !== 'EMFILE') throw err;
      break;
    }
  }
  const without = await qorvel.fetchBatch(paths, { timeoutMs: 12000 }).then(
    () => 'fetched',
    (err) => err.message,
  );
  const first = await qorvel.fetchBatch(paths, { timeoutMs: 12000, spare });
  const refilled = spare.fd !== null;
  const second = await qorvel.fetchBatch(paths, { timeoutMs: 300, spare });
  process.stdout.write(JSON.stringify({
    taken: taken.length,
    without,
    first: [first.status, first.bytes.toString()],
    refilled,
    second: second.status,
  }));
})();
`;

test('with every descriptor taken, a fetch still opens <id>_out through its spare', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sh', '-c', 'echo ready; exec sleep 60'], { idleLimit: 0 });
  const result = JSON.parse(
    execFileSync(
      'prlimit',
      ['--nofile=64:64', '--', process.execPath, '-e', EXHAUSTED, session.paths.id],
      { encoding: 'utf8', timeout: 30000 },
    ),
  );
  assert.ok(result.taken > 0);
  assert.match(result.without, /_out: cannot open: too many open files/i);
  assert.deepEqual(result.first, ['batch', 'ready\n']);
  assert.equal(result.refilled, true);
  assert.equal(result.second, 'timed_out'); // opened again: the spare was back
});
