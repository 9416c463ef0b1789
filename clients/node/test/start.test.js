'use strict';
// Starting sessions: refused starts, the signals the session program starts
// with, the options.

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');
const { PROGRAM, SHELL, scratch, waitUntil, fetchUntil } = require('./helpers');

function statusField(pid, field) {
  const line = fs
    .readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${field}:`));
  return BigInt(`0x${line.split(/\s+/)[1]}`);
}

test('refused starts are one line and leave nothing', async (t) => {
  const where = scratch(t);
  const refuses = where.path('refuses');
  fs.writeFileSync(refuses, "#!/bin/sh\necho 'failed - something is wrong' >&2\nexit 1\n", {
    mode: 0o755,
  });
  const cases = [
    [{ app: [] }, 'no application to start in session'],
    [{ app: ['no-such-program-here'] }, 'cannot run no-such-program-here: no such program'],
    [{ size: { columns: 0, rows: 24 } }, 'bad terminal size 0x24'],
    [{ idleLimit: -1 }, 'bad idle limit -1'],
    [{ idleLimit: 2000001 }, 'bad idle limit 2000001'],
    [{ bufLimit: '12' }, 'bad transcript limit 12'],
    [{ program: where.path('missing') }, 'cannot find the session program'],
    [{ program: refuses }, 'cannot start session'],
    [{ env: { QORVEL_SIZE: '0x0' } }, 'failed - QORVEL_SIZE must be COLSxROWS'],
    [{ cwd: where.path('missing') }, 'missing: cannot start there: no such file or directory'],
    [{ cwd: refuses }, 'it is not a directory'],
    // A relative application is looked for where it will run.
    [{ cwd: '/', app: ['./refuses'] }, 'cannot run ./refuses: no such program'],
  ];
  for (const [{ app = ['true'], ...options }, message] of cases) {
    await assert.rejects(
      qorvel.startSession(where.paths(), app, { program: PROGRAM, ...options }),
      (err) =>
        err instanceof qorvel.ClientError &&
        err.message.includes(message) &&
        !err.message.includes('\n'),
      message,
    );
    assert.deepEqual(fs.readdirSync(where.dir), ['refuses']);
  }
});

test('a start that is never ready ends what it started', async (t) => {
  const where = scratch(t);
  const script = where.path('never-ready');
  fs.writeFileSync(script, '#!/bin/sh\nexec sleep 60\n', { mode: 0o755 });
  const began = Date.now();
  await assert.rejects(
    qorvel.startSession(where.paths(), ['true'], { program: script, readyTimeoutMs: 300 }),
    /it was not ready within 300 ms/,
  );
  assert.ok(Date.now() - began < 5000);
});

test('the session program starts with default signals, in a session of its own', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sleep', '60'], { idleLimit: 0 });
  // This program ignores SIGPIPE; the session program must not inherit that.
  assert.equal(statusField(session.pid, 'SigIgn') & (1n << 12n), 0n);
  // Once it runs the application: the terminal worker unblocks just before the exec.
  const app = await session.appPid();
  assert.ok(
    await waitUntil(() => fs.readFileSync(`/proc/${app}/comm`, 'utf8') === 'sleep\n', 5000),
  );
  assert.equal(statusField(app, 'SigBlk'), 0n);
  const stat = fs.readFileSync(`/proc/${session.pid}/stat`, 'utf8');
  const [, , group, sid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  assert.deepEqual([Number(group), Number(sid)], [session.pid, session.pid]);
});

test('options reach the session; a live id is refused', async (t) => {
  const where = scratch(t);
  const session = await where.start(SHELL, {
    size: [100, 30],
    env: { TERM: 'dumb-test' },
    bufLimit: 0,
  });
  assert.equal(session.bufLimit, 0);
  await qorvel.typeBytes(session.paths, 'stty size; echo $TERM\r');
  assert.match(await fetchUntil(session.paths, 'dumb-test\n'), /30 100\ndumb-test\n/);
  await assert.rejects(where.start(SHELL), /is already running/);
});

test('the application starts in cwd; a relative id still names the files from here', async (t) => {
  const where = scratch(t);
  const home = where.path('home');
  fs.mkdirSync(home);
  const id = path.relative(process.cwd(), where.path('rel'));
  const session = await qorvel.startSession(
    new qorvel.SessionPaths(id),
    ['sh', '-c', 'pwd; exec sleep 60'],
    { program: PROGRAM, cwd: home, idleLimit: 0 },
  );
  t.after(async () => {
    session.kill();
    await session.exited;
  });
  assert.equal(await fetchUntil(session.paths, '\n'), `${home}\n`);
  assert.ok(fs.existsSync(where.path('rel_in')));
  assert.deepEqual(fs.readdirSync(home), []);
});
