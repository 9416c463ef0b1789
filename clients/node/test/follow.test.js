'use strict';
// Following the transcript against the real session program.

const fs = require('node:fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');
const { scratch, waitUntil, openDescriptors } = require('./helpers');

async function collect(follower) {
  const chunks = [];
  for await (const event of follower) if (event.type === 'data') chunks.push(event.bytes);
  return Buffer.concat(chunks).toString();
}

test('without an inotify watch the follower looks on a timer', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sh', '-c', 'echo one; sleep 0.3; echo two']);
  const realWatch = fs.watch;
  fs.watch = () => {
    throw Object.assign(new Error('ENOSPC: no space left on device'), { code: 'ENOSPC' });
  };
  let follower;
  try {
    follower = await qorvel.follow(session, { timeoutMs: 20000 });
  } finally {
    fs.watch = realWatch;
  }
  assert.equal(follower.standIn, true);
  assert.equal(await collect(follower), 'one\ntwo\n');
  assert.equal(follower.finished, true);
});

test('a follower started late reads from its offset', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sh', '-c', 'printf 0123456789; exec sleep 60'], {
    idleLimit: 0,
  });
  assert.ok(await waitUntil(() => fs.statSync(session.paths.buf).size >= 10, 10000));
  const follower = await qorvel.follow(session.paths, {
    offset: 4,
    keepAlive: false,
    timeoutMs: 300,
  });
  assert.equal(await collect(follower), '456789');
  assert.equal(follower.finished, false);
  assert.equal(follower.timedOut, true);
});

test('a session killed outright is noticed by its main process', async (t) => {
  const where = scratch(t);
  // A session this test did not start: the follower finds the main process itself.
  const session = await where.start(['sh', '-c', 'echo begin; exec sleep 60'], { idleLimit: 0 });
  const follower = await qorvel.follow(session.paths, { keepAlive: false, timeoutMs: 15000 });
  assert.equal(follower.mainPid, session.pid);
  setTimeout(() => process.kill(session.pid, 'SIGKILL'), 200);
  assert.equal(await collect(follower), 'begin\n');
  assert.equal(follower.finished, true);
  assert.ok(fs.existsSync(session.paths.buf)); // killed outright: nothing removed
});

test('a missing or wrong transcript is one line', async (t) => {
  const where = scratch(t);
  const paths = where.paths();
  await assert.rejects(qorvel.follow(paths), {
    message: `no session ${paths.id} here (${paths.buf} does not exist)`,
  });
  fs.mkdirSync(paths.buf);
  await assert.rejects(qorvel.follow(paths), {
    message: `${paths.buf}: is not a regular file, so not a session file`,
  });
});

test('no descriptor is left open after following, to the end or stopped early', async (t) => {
  const where = scratch(t);
  const before = openDescriptors();
  const whole = await where.start(['seq', '1', '1000'], {}, 'a');
  await collect(await qorvel.follow(whole, { timeoutMs: 20000 }));
  const endless = await where.start(['sh', '-c', 'while :; do echo y; sleep 0.01; done'], {}, 'b');
  for await (const event of await qorvel.follow(endless, { timeoutMs: 20000 }))
    if (event.type === 'data') break;
  assert.ok(await waitUntil(() => openDescriptors() === before, 2000));
});
