'use strict';
// Keeping sessions alive by holding `<id>_out`: sessions with an idle limit of
// one second live on while held, however long, with no descriptor opened
// after the start; once let go they end by that limit.

const fs = require('node:fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const { setTimeout: sleep } = require('node:timers/promises');
const qorvel = require('..');
const { scratch, openDescriptors } = require('./helpers');

test('held sessions outlive their idle limit; let go, they end by it', async (t) => {
  const where = scratch(t);
  const app = ['sh', '-c', 'echo begin; sleep 2; seq 1 5000; exec sleep 60'];
  const sessions = await Promise.all(
    ['a', 'b', 'c'].map((name) => where.start(app, { idleLimit: 1 }, name)),
  );
  const keeper = new qorvel.KeepAlive({ drainMs: 200 });
  t.after(() => keeper.close());
  for (const session of sessions) assert.equal(await keeper.add(session.paths), true);
  assert.equal(await keeper.add(where.paths('none')), false);
  const held = openDescriptors();
  await sleep(6000); // six idle limits, output among them
  for (const session of sessions) assert.equal(session.running, true, session.paths.id);
  assert.equal(openDescriptors(), held);
  const [first, ...rest] = sessions;
  keeper.remove(first.paths);
  const ended = await first.wait({ timeoutMs: 15000 });
  assert.notEqual(ended, null, 'the session let go did not end');
  for (const session of rest) assert.equal(session.running, true);
  keeper.close();
  assert.equal(keeper.size, 0);
});

test('a name that is no FIFO is refused', async (t) => {
  const where = scratch(t);
  const paths = where.paths('bad');
  fs.writeFileSync(paths.out, '');
  await assert.rejects(new qorvel.KeepAlive().add(paths), /is not a FIFO/);
  fs.rmSync(paths.out);
  fs.symlinkSync('/dev/null', paths.out);
  await assert.rejects(new qorvel.KeepAlive().add(paths), /is a symbolic link/);
});
