'use strict';
// A private directory per session, and what a session killed outright leaves:
// its files go, and so does the directory unless someone else put a file in it.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');
const { PROGRAM } = require('./helpers');

async function killedSession(t, paths) {
  const session = await qorvel.startSession(paths, ['sh', '-c', 'exec sleep 60'], {
    program: PROGRAM,
    idleLimit: 0,
  });
  t.after(async () => {
    const app = await session.appPid().catch(() => null);
    if (app) process.kill(app, 'SIGKILL');
    session.kill();
    await session.exited;
  });
  return session;
}

test('a private directory per session, closed to others, with a fresh id', async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-node-'));
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  const [a, b] = await Promise.all([1, 2].map(() => qorvel.makePrivateSessionPaths({ parent })));
  assert.notEqual(a.dir, b.dir);
  assert.equal(path.dirname(a.dir), parent);
  assert.match(a.name, /^[0-9a-f]{32}$/);
  assert.equal(fs.statSync(a.dir).mode & 0o777, 0o700);
  await assert.rejects(
    qorvel.makePrivateSessionPaths({ parent: path.join(parent, 'missing') }),
    /cannot make a directory for the session/,
  );
});

test("what a killed session left is removed, and the directory unless it holds another's file", async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-node-'));
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  for (const foreign of [null, 'notes.txt']) {
    const paths = await qorvel.makePrivateSessionPaths({ parent });
    const session = await killedSession(t, paths);
    await assert.rejects(
      qorvel.removeSessionFiles(paths, { mainPid: session.pid }),
      /is still running; its files stay/,
    );
    // Half made when the session was killed: a file under its temporary name,
    // and one of another process's, which is not this session's to remove.
    const temporary = path.join(paths.dir, `.qorvel-${session.pid}-1`);
    const others = path.join(paths.dir, `.qorvel-${session.pid + 1}-1`);
    fs.writeFileSync(temporary, '');
    if (foreign) fs.writeFileSync(path.join(paths.dir, foreign), 'mine\n');
    session.kill();
    await session.exited;
    assert.ok(fs.existsSync(paths.pid) && fs.existsSync(paths.in)); // killed: nothing removed
    fs.writeFileSync(others, '');
    const notes = await qorvel.removeSessionFiles(paths, {
      mainPid: session.pid,
      removeDir: true,
    });
    const left = [path.basename(others), ...(foreign ? [foreign] : [])].sort();
    assert.deepEqual(fs.readdirSync(paths.dir).sort(), left);
    assert.deepEqual(notes, [`kept ${paths.dir}: it holds files the session did not make`]);
    fs.rmSync(others);
    if (!foreign) {
      assert.deepEqual(await qorvel.removeSessionFiles(paths, { removeDir: true }), []);
      assert.ok(!fs.existsSync(paths.dir));
    }
  }
});
