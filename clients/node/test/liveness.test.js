'use strict';
// Liveness without the lock: the pid in `<id>_pid` must name a running process
// whose parent is a session program of this very pid file. The per-user
// directory and the listing.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');
const { scratch, waitUntil } = require('./helpers');

test('a live session is alive; its pid reused by another process is not', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sleep', '60'], { idleLimit: 0 });
  assert.equal(await qorvel.sessionAlive(session.paths), true);

  // A leftover pid file naming processes that run but are no application of it.
  const stranger = spawn('sleep', ['60']);
  t.after(() => stranger.kill('SIGKILL'));
  for (const pid of [process.pid, stranger.pid, session.pid, await session.appPid()]) {
    const left = where.paths(`left${pid}`);
    fs.writeFileSync(left.pid, `${pid}\n`);
    assert.equal(await qorvel.sessionAlive(left), false, `pid ${pid}`);
  }
});

test('in the grace pause only the main process speaks for the session', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sh', '-c', 'read line'], { idleLimit: 0 });
  assert.ok(await qorvel.typeBytes(session.paths, '\r'));
  const app = await session.appPid();
  assert.ok(await waitUntil(() => spawnSync('kill', ['-0', `${app}`]).status !== 0, 5000));
  // The application has gone, the session lives on for its grace pause.
  assert.ok(fs.existsSync(session.paths.pid));
  assert.equal(await qorvel.sessionAlive(session.paths), false);
  assert.equal(await qorvel.sessionAlive(session.paths, { mainPid: session.pid }), true);
  await session.exited;
  assert.equal(await qorvel.sessionAlive(session.paths, { mainPid: session.pid }), false);
});

test('a fifo at the pid name neither hangs nor counts', async (t) => {
  const where = scratch(t);
  const paths = where.paths();
  spawnSync('mkfifo', [paths.pid]);
  assert.equal(await qorvel.sessionAlive(paths), false);
  assert.equal(await qorvel.readSessionPid(paths), null);
});

test('the pid line', async (t) => {
  const where = scratch(t);
  const paths = where.paths();
  const cases = [
    ['1234\n', 1234],
    ['1234', null],
    ['', null],
    ['0\n', null],
    ['-5\n', null],
    [' 12\n', null],
    ['12x\n', null],
    ['1073741824\n', null],
  ];
  for (const [text, wanted] of cases) {
    fs.writeFileSync(paths.pid, text);
    assert.equal(await qorvel.readSessionPid(paths), wanted, JSON.stringify(text));
  }
  fs.rmSync(paths.pid);
  fs.writeFileSync(where.path('elsewhere'), '1234\n');
  fs.symlinkSync(where.path('elsewhere'), paths.pid);
  assert.equal(await qorvel.readSessionPid(paths), null);
});

test('the per-user directory is made private and sessions are located in it', async (t) => {
  const where = scratch(t);
  const saved = process.env.XDG_RUNTIME_DIR;
  t.after(() => {
    if (saved === undefined) delete process.env.XDG_RUNTIME_DIR;
    else process.env.XDG_RUNTIME_DIR = saved;
  });
  process.env.XDG_RUNTIME_DIR = where.dir;
  const dir = path.join(where.dir, 'qorvel');
  assert.equal(qorvel.userSessionDirPath(), dir);
  fs.mkdirSync(dir, { mode: 0o755 });
  fs.chmodSync(dir, 0o755);
  assert.equal((await qorvel.locateSession('work')).id, path.join(dir, 'work'));
  assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  assert.equal((await qorvel.locateSession('a/b')).id, 'a/b');
  fs.rmdirSync(dir);
  fs.symlinkSync(where.path('elsewhere'), dir);
  await assert.rejects(qorvel.locateSession('s'), /is a symbolic link, not a session directory/);
  fs.rmSync(dir);
  fs.writeFileSync(dir, '');
  await assert.rejects(qorvel.locateSession('s'), /is not a directory/);
  process.env.XDG_RUNTIME_DIR = 'relative';
  assert.equal(qorvel.userSessionDirPath(), `/tmp/qorvel-${process.getuid()}`);
});

test('only live sessions are listed', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sleep', '60'], { idleLimit: 0 }, 'live');
  // Until the exec, the application's command line is the session program's.
  const app = await session.appPid();
  assert.ok(
    await waitUntil(() => fs.readFileSync(`/proc/${app}/comm`, 'utf8') === 'sleep\n', 5000),
  );
  fs.writeFileSync(where.path('left_pid'), '1\n');
  spawnSync('mkfifo', [where.path('fifo_pid')]);
  fs.mkdirSync(where.path('dir_pid'));
  const found = await qorvel.listSessions(where.dir);
  assert.deepEqual(
    found.map((info) => info.paths.name),
    ['live'],
  );
  assert.equal(found[0].application, 'sleep 60');
  assert.ok(found[0].pid > 0);
  assert.ok(found[0].started instanceof Date);
  await assert.rejects(
    qorvel.listSessions(where.path('missing')),
    /missing: cannot list the sessions: no such file or directory$/,
  );
});
