'use strict';
// One transcript shared by several readers: its size and news as the session
// writes, reads at any offset, the session's removal of the file, and a timer
// where no inotify watch can be had.

const fs = require('node:fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const qorvel = require('..');
const { scratch, waitUntil, openDescriptors } = require('./helpers');

// Resolves once `transcript` says it changed and `accept()` holds.
function changeUntil(transcript, accept, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no such change in time')), timeoutMs);
    const look = () => {
      if (!accept()) return;
      clearTimeout(timer);
      transcript.off('change', look);
      resolve();
    };
    transcript.on('change', look);
    look();
  });
}

for (const watched of [true, false])
  test(`readers at their own offsets share one transcript${watched ? '' : ' without a watch'}`, async (t) => {
    const where = scratch(t);
    const session = await where.start(['sh', '-c', 'printf first; read line; printf " $line"'], {
      idleLimit: 0,
    });
    const realWatch = fs.watch;
    if (!watched)
      fs.watch = () => {
        throw Object.assign(new Error('ENOSPC: no space left on device'), { code: 'ENOSPC' });
      };
    let transcript;
    try {
      transcript = await qorvel.Transcript.open(session.paths);
    } finally {
      fs.watch = realWatch;
    }
    t.after(() => transcript.close());
    assert.equal(transcript.standIn, !watched);
    await changeUntil(transcript, () => transcript.size >= 5);
    await qorvel.typeBytes(session.paths, 'second\r');
    // The terminal echoes the line, then the shell prints it.
    await changeUntil(transcript, () => transcript.size >= 'firstsecond\n second'.length);
    const [whole, tail] = await Promise.all([transcript.read(0, 64), transcript.read(5, 64)]);
    assert.equal(whole.bytes.toString(), 'firstsecond\n second');
    assert.deepEqual([tail.start, tail.bytes.toString()], [5, 'second\n second']);
    // The session ends and removes its files; the open transcript stays readable.
    await changeUntil(transcript, () => transcript.removed, 15000);
    assert.equal((await transcript.read(0, 5)).bytes.toString(), 'first');
    assert.equal(transcript.final, false);
    transcript.finish();
    assert.equal(transcript.final, true);
  });

test('a closed transcript keeps no descriptor and no watch', async (t) => {
  const where = scratch(t);
  const session = await where.start(['sh', '-c', 'echo one; exec sleep 60'], { idleLimit: 0 });
  const before = openDescriptors();
  const transcripts = await Promise.all(
    [1, 2, 3].map(() => qorvel.Transcript.open(session.paths, { bufLimit: 0 })),
  );
  assert.ok(openDescriptors() > before);
  for (const transcript of transcripts) transcript.close();
  assert.ok(await waitUntil(() => openDescriptors() === before, 2000));
  await assert.rejects(qorvel.Transcript.open(where.paths('none')), /no session .* here/);
});
