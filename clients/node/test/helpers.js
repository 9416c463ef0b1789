'use strict';
// What the Node client's tests share: a scratch directory per test and sessions
// of the real session program, each ended (with everything it started) when the
// test ends.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const qorvel = require('..');

const PROGRAM =
  process.env.SESSION_PROGRAM || path.join(__dirname, '..', '..', '..', 'build', 'dev', 'qorvel');
const SHELL = ['env', 'PS1=qv> ', 'sh'];

// A fresh directory removed when the test ends, and a start() that kills what
// it started then.
function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-node-'));
  const started = [];
  t.after(async () => {
    for (const session of started) {
      const app = await session.appPid();
      for (const group of [app, session.pid]) {
        try {
          if (group) process.kill(-group, 'SIGKILL');
        } catch {
          // gone already
        }
      }
      await session.wait({ timeoutMs: 5000 });
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return {
    dir,
    path: (name) => path.join(dir, name),
    paths: (name = 's') => new qorvel.SessionPaths(path.join(dir, name)),
    async start(application, options = {}, name = 's') {
      const session = await qorvel.startSession(
        new qorvel.SessionPaths(path.join(dir, name)),
        application,
        {
          program: PROGRAM,
          ...options,
        },
      );
      started.push(session);
      return session;
    },
  };
}

async function waitUntil(condition, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() >= deadline) return false;
    await sleep(10);
  }
  return true;
}

async function fetchUntil(paths, text, timeoutMs = 10000) {
  let joined = '';
  const deadline = Date.now() + timeoutMs;
  while (!joined.includes(text) && Date.now() < deadline) {
    const got = await qorvel.fetchBatch(paths, { timeoutMs: 3000 });
    joined += got.bytes.toString('latin1');
    if (got.status === 'gone') break;
  }
  return joined;
}

// Gives [offset, offset + length) of a file back to the disk, as a bounded
// transcript's capture does (util-linux's fallocate).
function punchHole(file, offset, length) {
  const ran = spawnSync('fallocate', [
    '--punch-hole',
    '--keep-size',
    '-o',
    `${offset}`,
    '-l',
    `${length}`,
    file,
  ]);
  if (ran.status !== 0) throw new Error(`fallocate: ${ran.stderr}`);
}

function openDescriptors() {
  return fs.readdirSync('/proc/self/fd').length;
}

const PERIOD = Buffer.from(Array.from({ length: 94 }, (_, i) => 33 + i));

// Printable bytes that tell their offset, so a hole's zeros would show.
function pattern(size, start = 0) {
  const first = start % PERIOD.length;
  return Buffer.concat(Array(Math.ceil(size / PERIOD.length) + 2).fill(PERIOD)).subarray(
    first,
    first + size,
  );
}

module.exports = {
  PROGRAM,
  SHELL,
  scratch,
  waitUntil,
  fetchUntil,
  punchHole,
  openDescriptors,
  pattern,
};
