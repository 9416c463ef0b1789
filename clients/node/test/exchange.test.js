'use strict';
// Fetching and typing against the real session program, each within its deadline.

const fs = require('node:fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');
const { SHELL, scratch, waitUntil, fetchUntil } = require('./helpers');

test('a fetch waits no longer than its deadline, or its abort', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sleep', '60']);
  await qorvel.fetchBatch(session.paths); // whatever came at the start
  let began = Date.now();
  assert.equal((await qorvel.fetchBatch(session.paths, { timeoutMs: 300 })).status, 'timed_out');
  assert.ok(Date.now() - began < 2000);
  began = Date.now();
  const stop = new AbortController();
  setTimeout(() => stop.abort(), 200);
  assert.equal(
    (await qorvel.fetchBatch(session.paths, { signal: stop.signal })).status,
    'timed_out',
  );
  assert.ok(Date.now() - began < 2000);
});

test('typing into a session that does not read stops at the deadline', async (t) => {
  const where = scratch(t);
  // Not in canonical mode, so that the terminal holds input back instead of
  // dropping what overflows a line.
  const session = await where.start(['sh', '-c', 'stty -icanon -echo; echo ready; exec sleep 60']);
  await fetchUntil(session.paths, 'ready');
  const began = Date.now();
  assert.equal(
    await qorvel.typeBytes(session.paths, Buffer.alloc(1 << 20, 'x'), { timeoutMs: 500 }),
    false,
  );
  assert.ok(Date.now() - began < 3000);
});

test('an input stream sends keys in order', async (t) => {
  const where = scratch(t);
  const session = await where.start(SHELL);
  await fetchUntil(session.paths, 'qv> ');
  const keys = await qorvel.openInput(session.paths);
  for (const key of "echo k''eys\r") keys.write(key);
  keys.end();
  assert.match(await fetchUntil(session.paths, 'keys\n'), /\nkeys\n/);
});

test('after the end everything says gone', async (t) => {
  const where = scratch(t);
  const session = await where.start(['true']);
  assert.ok(await waitUntil(() => !fs.existsSync(session.paths.pid), 15000));
  assert.equal((await qorvel.fetchBatch(session.paths)).status, 'gone');
  assert.equal(await qorvel.typeBytes(session.paths, 'x'), false);
  assert.equal(await qorvel.sendSize(session.paths, '80x24'), false);
  assert.equal(await qorvel.openInput(session.paths), null);
  await assert.rejects(qorvel.checkSessionFiles(session.paths), /^ClientError: no session .* here/);
});
