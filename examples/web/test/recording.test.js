'use strict';
// Recordings: every session keeps a timing file (QORVEL_TIMING=1), and its
// owner downloads it as asciicast v2 and plays it at /r/<id>, while it runs and
// after its end until the server lets it go. The download is checked against
// the session's own files: its frames are the transcript byte for byte, their
// times those of the timing file; of a bounded transcript it holds what is kept
// and says from where. A session program without timing files is skipped.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { parseTiming } = require('qorvel-client');
const {
  sessionProgramKnows,
  startServer,
  request,
  newSession,
  attach,
  LiveClient,
  waitFor,
  SHELL,
} = require('./helpers');
const { CHROMIUM_FLAGS, findChromium, waitForScreen, showsPrompt, typeLine } = require('./page');

const skip =
  !sessionProgramKnows('QORVEL_TIMING') &&
  'the session program keeps no timing file (QORVEL_TIMING): nothing to record';
const MIB = 1024 * 1024;
const promptAfter = (line) => new RegExp(`${line}\\n(\\x1b\\[\\?2004h)?web\\$ $`);

// The recording as its owner downloads it: the header and the events.
async function download(server, id, headers) {
  const res = await request(server, 'GET', `/sessions/${id}/recording`, { headers });
  assert.equal(res.status, 200, res.body.toString());
  assert.equal(res.headers['content-type'], 'application/x-asciicast');
  const [header, ...events] = res.body
    .toString()
    .trimEnd()
    .split('\n')
    .map((line) => JSON.parse(line));
  return { header, events, text: res.body.toString() };
}

// The session's own files, where the log says they are.
function sessionFiles(server, id) {
  const [dir] = [
    ...server.stdout.matchAll(new RegExp(`${id} started: pid \\d+, files in (\\S+),`, 'g')),
  ].map((m) => m[1]);
  return { buf: path.join(dir, `${id}_buf`), time: path.join(dir, `${id}_time`) };
}

// Waits until the timing file's lengths add up to the transcript: the capture
// is waiting for output, and both are complete.
async function settled(files) {
  return waitFor(
    'the timing file to cover the transcript',
    () => {
      const entries = parseTiming(fs.readFileSync(files.time));
      const size = fs.statSync(files.buf).size;
      const covered = entries.reduce((sum, e) => sum + e.length, 0);
      return covered === size && size > 0 && { entries, bytes: fs.readFileSync(files.buf) };
    },
    10000,
  );
}

const rounded = (seconds) => Math.round(seconds * 1e6) / 1e6;
const outputOf = (events) =>
  Buffer.from(
    events
      .filter((e) => e[1] === 'o')
      .map((e) => e[2])
      .join(''),
  );

describe('a recording', { timeout: 120000, skip }, () => {
  let server;
  before(async () => {
    server = await startServer(['--linger', '5', ...SHELL]);
  });
  after(() => server?.stop());

  test('is the transcript byte for byte at the timing file’s times, with the resizes, and outlives the session’s files', async (t) => {
    const id = await newSession(server);
    const owner = await attach(server, id);
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    assert.equal(owner.message('hello').recording, true);
    owner.type('printf "h\\303\\251llo \\360\\237\\230\\200\\n"; sleep 0.3; echo later\r');
    await owner.waitForOutput(promptAfter('later'));
    owner.send({ t: 'size', cols: 100, rows: 30 });
    await owner.waitFor('the size back', (c) => c.messages.some((m) => m.t === 'size'));
    owner.type('stty size\r');
    await owner.waitForOutput(promptAfter('30 100'));

    const files = sessionFiles(server, id);
    const { entries, bytes } = await settled(files);
    const { header, events } = await download(server, id);
    assert.deepEqual([header.version, header.width, header.height], [2, 80, 24]);
    assert.ok(Math.abs(header.timestamp - Date.now() / 1000) < 60, `timestamp ${header.timestamp}`);
    assert.equal(header.skipped_bytes, undefined);
    assert.ok(outputOf(events).equals(bytes), 'the frames are not the transcript');
    assert.match(outputOf(events).toString(), /héllo 😀\n/);
    // One frame per timing line, at its time since the capture began.
    const frames = events.filter((e) => e[1] === 'o');
    assert.deepEqual(
      frames.map((e) => e[0]),
      entries.map((e) => rounded(e.time)),
    );
    for (const [i, frame] of frames.entries())
      assert.ok(
        Buffer.from(frame[2]).equals(
          bytes.subarray(entries[i].offset, entries[i].offset + entries[i].length),
        ),
      );
    // The resize lies between the output before it and the output after it.
    const resize = events.findIndex((e) => e[1] === 'r');
    assert.equal(events[resize][2], '100x30');
    assert.match(outputOf(events.slice(0, resize)).toString(), /later\n/);
    assert.match(outputOf(events.slice(resize)).toString(), /30 100/);
    assert.ok(
      events.every((e, i) => i === 0 || e[0] >= events[i - 1][0]),
      'times go back',
    );

    // A viewer's key downloads nothing; after the end, while the server still
    // knows the session, the owner still does, with the session's files gone.
    const key = new URLSearchParams(owner.message('hello').share.split('#')[1]).get('key');
    const viewer = new LiveClient(server, `/v/${id}/live`, { auth: { key } });
    t.after(() => viewer.close());
    await viewer.waitFor('the hello', (c) => c.message('hello'));
    assert.equal(viewer.message('hello').recording, undefined);
    const asViewer = await request(server, 'GET', `/sessions/${id}/recording`, {
      headers: { Authorization: `Bearer ${key}` },
    });
    assert.equal(asViewer.status, 403);
    owner.type('echo bye; exit\r');
    await waitFor('the session to end', () => server.stdout.includes(`session ${id} ended`), 15000);
    assert.ok(!fs.existsSync(files.buf) && !fs.existsSync(files.time));
    const afterEnd = await download(server, id);
    assert.match(outputOf(afterEnd.events).toString(), /bye\n/);
    assert.ok(outputOf(afterEnd.events).subarray(0, bytes.length).equals(bytes));
  });

  test('of a bounded transcript holds what is kept and says from where', async (t) => {
    const bounded = await startServer(['--buf-limit', '1M', ...SHELL]);
    t.after(() => bounded.stop());
    const id = await newSession(bounded);
    const owner = await attach(bounded, id);
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    owner.type('seq 1 500000; echo done\r'); // 3.4 MB, three chunks and more past the limit
    await owner.waitForOutput(promptAfter('done'), 30000);
    const files = sessionFiles(bounded, id);
    const { entries, bytes } = await settled(files);
    const dropped = Math.floor((bytes.length - MIB) / MIB) * MIB;
    assert.ok(dropped >= 2 * MIB, `dropped ${dropped}`);
    const { header, events } = await download(bounded, id);
    assert.equal(header.skipped_bytes, dropped);
    assert.ok(outputOf(events).equals(bytes.subarray(dropped)), 'the kept part differs');
    const first = entries.find((e) => e.offset + e.length > dropped);
    assert.equal(events.find((e) => e[1] === 'o')[0], rounded(first.time));
  });
});

describe('a recording in the browser', { timeout: 120000, skip }, () => {
  let browser;
  let server;
  before(async () => {
    browser = await chromium.launch({
      executablePath: findChromium(),
      args: CHROMIUM_FLAGS,
      timeout: 30000,
    });
    server = await startServer(['--linger', '5', ...SHELL]);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("the owner's bar downloads it and plays it in a tab of its own", async (t) => {
    const context = await browser.newContext({
      viewport: { width: 900, height: 500 },
      acceptDownloads: true,
    });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(`${server.url}/#token=${server.token}`);
    await waitForScreen(page, 'the prompt', showsPrompt);
    await page.locator('.xterm').click();
    await typeLine(page, 'echo "recorded $((6 * 7))"');
    await waitForScreen(page, 'the output', (rows) => rows.includes('recorded 42'));
    const id = new URL(page.url()).pathname.split('/').pop();
    await page.locator('#recording').waitFor({ state: 'visible' });

    const [saved] = await Promise.all([
      page.waitForEvent('download'),
      page.click('#recording-download'),
    ]);
    assert.equal(saved.suggestedFilename(), `qorvel-${id}.cast`);
    const file = fs.readFileSync(await saved.path(), 'utf8');
    assert.match(file, /^\{"version":2,"width":\d+,"height":\d+/);
    assert.match(file, /recorded 42/);

    const [player] = await Promise.all([
      context.waitForEvent('page'),
      page.click('#recording-play'),
    ]);
    await player.waitForLoadState();
    assert.equal(new URL(player.url()).pathname, `/r/${id}`);
    await waitFor('the player', () => player.evaluate(() => Boolean(window.qorvel?.player)), 15000);
    assert.match(await player.evaluate(() => window.qorvel.cast), /recorded 42/);
    assert.match(
      await player.locator('#status').textContent(),
      /^recording · \d+×\d+ · \d+ events$/,
    );
    // asciinema-player draws it: the terminal's text shows up as it plays.
    await waitFor(
      'the recorded text in the player',
      async () => /recorded 42/.test(await player.locator('#player').innerText()),
      15000,
    );
    // Opened by itself, without the tab's token, it says where to open it from.
    const stranger = await (await browser.newContext()).newPage();
    t.after(() => stranger.context().close());
    await stranger.goto(`${server.url}/r/${id}`);
    await waitFor(
      'the refusal',
      async () =>
        /^no recording: open it from the session's page/.test(
          await stranger.locator('#status').textContent(),
        ),
      10000,
    );
  });
});
