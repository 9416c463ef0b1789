'use strict';
// The keep-alive fetch when the server has no descriptor left: a process whose
// descriptors are all taken still opens a session's `<id>_out` through the
// spare it kept, and without that spare the open fails. A session whose
// fetches fail is ended by its idle limit, page attached or not.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitFor } = require('./helpers');

const FIFO = path.join(__dirname, '..', 'lib', 'fifo.js');

// Runs in a process of its own with few descriptors: takes them all, then
// fetches once without and once with the spare made beforehand.
const EXHAUSTED = `
const fs = require('node:fs');
const { fetchBatch, SpareDescriptor } = require(${JSON.stringify(FIFO)});
const out = process.argv[1];
(async () => {
  const spare = new SpareDescriptor();
  const taken = [];
  for (;;) {
    try {
      taken.push(fs.openSync('/dev/null', 'r'));
    } catch (err) {
      if (err.code !== 'EMFILE') throw err;
      break;
    }
  }
  const without = await fetchBatch(out, { deadlineMs: 12000 }).then(
    () => 'fetched',
    (err) => err.code,
  );
  const batch = await fetchBatch(out, { deadlineMs: 12000, spare });
  process.stdout.write(JSON.stringify({ taken: taken.length, without, complete: batch.complete, bytes: batch.bytes.toString() }));
})();
`;

test('with every descriptor taken, the keep-alive fetch still opens <id>_out through its spare', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-test-'));
  const qorvel = spawn(
    process.env.QORVEL,
    [path.join(dir, 's'), 'sh', '-c', 'echo ready; exec sleep 60'],
    {
      stdio: 'ignore',
      detached: true,
    },
  );
  const exited = new Promise((resolve) => qorvel.once('exit', resolve));
  t.after(async () => {
    qorvel.kill('SIGKILL');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  await waitFor('the session', () => fs.existsSync(path.join(dir, 's_in')), 5000);
  const result = JSON.parse(
    execFileSync(
      'prlimit',
      ['--nofile=64:64', '--', process.execPath, '-e', EXHAUSTED, path.join(dir, 's_out')],
      {
        encoding: 'utf8',
        timeout: 30000,
      },
    ),
  );
  assert.ok(result.taken > 0);
  assert.equal(result.without, 'EMFILE');
  assert.deepEqual([result.complete, result.bytes], [true, 'ready\n']);
});
