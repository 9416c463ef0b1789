'use strict';
// A person at the page: types into the xterm.js terminal in a real Chromium and
// reads what the screen shows. A failing test leaves a screenshot in
// test-results/.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startServer, assertNothingLeft, waitFor, WEB } = require('./helpers');

const RESULTS = path.join(WEB, 'test-results');
const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function findChromium() {
  const candidates = [process.env.CHROMIUM, ...(process.env.PATH || '').split(':').flatMap((dir) => [path.join(dir, 'chromium'), path.join(dir, 'chromium-browser')])];
  const found = candidates.filter(Boolean).find((file) => fs.existsSync(file));
  if (!found) throw new Error('chromium is not on PATH (apt-get install chromium, or set CHROMIUM)');
  return found;
}

// The text of the terminal's visible rows, one string per row.
async function screenRows(page) {
  return page.locator('.xterm-rows > div').allTextContents();
}

async function waitForScreen(page, what, accept, timeoutMs = 15000) {
  return waitFor(`the screen to show ${what}`, async () => {
    const rows = (await screenRows(page)).map((row) => row.replace(/\u00a0/g, ' '));
    return accept(rows) && rows;
  }, timeoutMs, 100);
}

async function typeLine(page, line) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

// Runs `body(page)`; on failure keeps a screenshot named after the test.
async function withScreenshot(t, page, body) {
  try {
    await body();
  } catch (err) {
    fs.mkdirSync(RESULTS, { recursive: true });
    const file = path.join(RESULTS, `${t.name.replace(/[^a-z0-9]+/gi, '-')}.png`);
    await page.screenshot({ path: file }).catch(() => {});
    err.message += ` (screenshot: ${file})`;
    throw err;
  }
}

describe('the web terminal in a browser', { timeout: 120000 }, () => {
  let context;
  let profile;
  before(async () => {
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: findChromium(),
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 1000, height: 700 },
      timeout: 30000,
    });
  });
  after(async () => {
    if (context) await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });

  test('runs a shell: prompt, commands, UTF-8 output, and the end', async (t) => {
    const server = await startServer(['--', 'bash', '--norc', '--noprofile'], { env: { PS1: 'web$ ' } });
    t.after(() => server.stop());
    const page = await context.newPage();
    t.after(() => page.close());
    await withScreenshot(t, page, async () => {
      await page.goto(server.url);
      await waitForScreen(page, 'the prompt', (rows) => rows[0].startsWith('web$ '));
      await page.locator('.xterm').click();

      await typeLine(page, 'echo hello');
      await waitForScreen(page, 'hello', (rows) => rows.some((row) => row.trimEnd() === 'hello'));

      await typeLine(page, "printf 'caf\\303\\251\\n'");
      await waitForScreen(page, 'café', (rows) => rows.some((row) => row.trimEnd() === 'café'));

      // 2700 bytes of three-byte characters: batches of at most 1000 bytes
      // cannot all end between characters.
      await typeLine(page, "clear; printf '\\342\\202\\254%.0s' $(seq 900); echo");
      const rows = await waitForScreen(page, '900 euro signs', (r) => (r.join('').match(/€/g) || []).length === 900);
      assert.doesNotMatch(rows.join(''), /\ufffd/);

      await typeLine(page, 'exit');
      await waitFor('the page to report the end', async () => (await page.locator('#status').textContent()) === 'session ended', 20000, 100);
      const screen = (await screenRows(page)).join('\n');
      assert.match(screen, /\[session ended\]/);
      await assertNothingLeft(server);
      for (const dir of server.sessionDirs()) assert.ok(!fs.existsSync(dir), `${dir} is left`);
    });
  });

  test('a page that goes away lets its session end by itself', async (t) => {
    const server = await startServer(['--', 'bash', '--norc', '--noprofile'], { env: { PS1: 'web$ ' } });
    t.after(() => server.stop());
    const page = await context.newPage();
    await withScreenshot(t, page, async () => {
      await page.goto(server.url);
      await waitForScreen(page, 'the prompt', (rows) => rows[0].startsWith('web$ '));
    });
    // Stays alive while the page polls, longer than the ten-second limit.
    await new Promise((resolve) => setTimeout(resolve, 12000));
    assert.doesNotMatch(server.stdout, /ended/);
    await page.close();
    const closedAt = Date.now();
    await waitFor('the session to end', () => /session \w+ ended/.test(server.stdout), 30000, 100);
    const waited = Date.now() - closedAt;
    assert.ok(waited > 8000 && waited < 25000, `ended ${waited} ms after the page closed`);
    await assertNothingLeft(server);
  });
});
