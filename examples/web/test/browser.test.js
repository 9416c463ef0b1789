'use strict';
// A person at the page: opens the printed address in a real Chromium, types
// into the xterm.js terminal and reads what its buffer holds. A failing test
// leaves a screenshot in test-results/.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startServer, assertNothingLeft, waitFor, sleep, SHELL } = require('./helpers');
const {
  RESULTS,
  PROMPT,
  launchChromium,
  readScreen,
  waitForScreen,
  showsPrompt,
  typeLine,
  run,
  stty,
  openOwner,
  drawnAll,
} = require('./page');

describe('the web terminal in a browser', { timeout: 240000 }, () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchChromium();
    server = await startServer(['--linger', '5', ...SHELL]);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // A fresh browser profile per test, so a viewer is not the owner.
  async function withPage(t, viewport, body) {
    const context = await browser.newContext({ viewport });
    t.after(() => context.close());
    let page;
    try {
      page = await openOwner(context, server);
      await body(page, context);
    } catch (err) {
      fs.mkdirSync(RESULTS, { recursive: true });
      const file = path.join(RESULTS, `${t.name.replace(/[^a-z0-9]+/gi, '-')}.png`);
      await (page || context.pages()[0])?.screenshot({ path: file }).catch(() => {});
      err.message += ` (screenshot: ${file})`;
      throw err;
    }
  }

  for (const [name, viewport] of [
    ['small', { width: 420, height: 260 }],
    ['large', { width: 1700, height: 1100 }],
  ]) {
    test(`a ${name} window: the application's terminal has the page's size from the start`, (t) =>
      withPage(t, viewport, async (page) => {
        const screen = await readScreen(page);
        const size = { cols: screen.cols, rows: screen.termRows };
        assert.deepEqual(await stty(page), size);
        // Started at that size, not at another one resized at once.
        assert.deepEqual(page.sent.starts, [size]);
        assert.deepEqual(
          page.sent.messages.filter((m) => m.t === 'size'),
          [],
        );
      }));
  }

  test('resizing the window reaches the application', (t) =>
    withPage(t, { width: 700, height: 400 }, async (page) => {
      const before = await readScreen(page);
      await page.setViewportSize({ width: 1200, height: 800 });
      const after = await waitForScreen(
        page,
        'a bigger terminal',
        (rows, s) => s.cols > before.cols && s.termRows > before.termRows,
      );
      // The page has its new size at once; the application once the session has
      // read the size line the page sent, a moment later on a loaded machine.
      const wanted = { cols: after.cols, rows: after.termRows };
      let told;
      await waitFor(
        `stty size to say ${JSON.stringify(wanted)}`,
        async () => {
          told = await stty(page);
          return told.cols === wanted.cols && told.rows === wanted.rows;
        },
        15000,
        100,
      );
      assert.deepEqual(told, wanted);
    }));

  test("the owner's browser sends the token to no other port of the host", (t) =>
    withPage(t, { width: 900, height: 500 }, async (page, context) => {
      // Another local user's server on another port, which keeps all it gets.
      const seen = [];
      const spy = http.createServer((req, res) => {
        seen.push({ url: req.url, headers: req.headers });
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(req.url === '/' ? '<img src="/image.png"><p>nothing here</p>' : '');
      });
      await new Promise((resolve) => spy.listen(0, '127.0.0.1', resolve));
      t.after(() => {
        spy.closeAllConnections();
        spy.close();
      });
      const spyUrl = `http://127.0.0.1:${spy.address().port}`;
      const key = new URL(await page.locator('#share-link').getAttribute('href')).hash;
      // The owner opens the other user's address in another tab (a link in a
      // message, say), and its page loads an image of its own.
      const other = await context.newPage();
      await other.goto(`${spyUrl}/`);
      await waitFor('the image request', () => seen.some((r) => r.url === '/image.png'), 5000);
      await other.close();
      // A link on the owner's page itself, followed.
      await page.evaluate((url) => {
        const link = document.createElement('a');
        link.href = `${url}/link`;
        link.id = 'spy-link';
        link.textContent = 'a link';
        document.body.prepend(link);
      }, spyUrl);
      await page.click('#spy-link');
      await page.waitForURL(`${spyUrl}/link`);
      // Back at the terminal, the tab still has its token.
      await page.goBack();
      await waitForScreen(page, 'the prompt', (rows, s) => s.state.connected && showsPrompt(rows));
      await page.locator('.xterm').click();
      assert.deepEqual(await run(page, 'echo "back $((6 * 7))"'), ['back 42']);

      const everything = JSON.stringify(seen);
      assert.ok(
        !everything.includes(server.token),
        `the token reached another port: ${everything}`,
      );
      assert.ok(!everything.includes(key.slice('#key='.length)), everything);
      assert.ok(
        seen.every((r) => r.headers.cookie === undefined),
        everything,
      );
    }));

  test('a tab without the token, or with a wrong one, starts nothing and says what to open', async (t) => {
    const context = await browser.newContext({ viewport: { width: 700, height: 400 } });
    t.after(() => context.close());
    const running = server.sessionPids().length;
    for (const address of [`${server.url}/`, `${server.url}/#token=not-the-token-at-all`]) {
      const page = await context.newPage();
      const starts = [];
      page.on('request', (req) => req.method() === 'POST' && starts.push(req.url()));
      await page.goto(address);
      await waitFor(
        'the refusal',
        async () => /^not let in: .*#token=/.test(await page.locator('#status').textContent()),
        5000,
      );
      assert.doesNotMatch(page.url(), /#/);
      assert.ok(starts.length <= 1, address); // the wrong token tried once
    }
    assert.equal(server.sessionPids().length, running);
  });

  test('an emoji that ends at the last column keeps the cursor on the right row', (t) =>
    withPage(t, { width: 900, height: 500 }, async (page) => {
      const { cols } = await readScreen(page);
      // The shell's line editor counts the emoji as two columns (the C library's
      // widths); it fills the row's last two, so "yz" wraps to the next row.
      const filler = 'x'.repeat(cols - PROMPT.length - 4);
      await page.evaluate(() => window.qorvel.term.clear());
      await page.keyboard.type(`: ${filler}\u{1F600}yz`);
      const screen = await waitForScreen(page, 'the wrapped line', (rows) =>
        rows.some((row) => row === 'yz'),
      );
      const first = screen.rows.findIndex((row) => row.startsWith(`${PROMPT}: ${filler}`));
      assert.equal(screen.rows[first], `${PROMPT}: ${filler}\u{1F600}`);
      assert.equal(screen.rows[first + 1], 'yz');
      assert.deepEqual([screen.cursorY, screen.cursorX], [first + 1, 2]);
      // The line editor moves the cursor back over the emoji by its own count.
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      await page.keyboard.type('Q');
      const edited = await waitForScreen(page, 'the edited line', (rows) =>
        rows.some((row) => row.endsWith('xQ')),
      );
      assert.equal(edited.rows[first], `${PROMPT}: ${filler}Q`);
      assert.equal(edited.rows[first + 1], '');
      assert.deepEqual(
        [edited.cursorY, edited.cursorX],
        [first, PROMPT.length + 2 + filler.length + 1],
      );
      await page.keyboard.press('Control+C');
    }));

  test('a reload during top shows the same screen and the same shell', (t) =>
    withPage(t, { width: 900, height: 500 }, async (page) => {
      const sessionUrl = page.url();
      await typeLine(page, 'export KEPT=across-reloads; top -d 100');
      const before = await waitForScreen(page, 'top', (rows) =>
        rows.some((row) => /^\s*PID\s+USER/.test(row)),
      );
      await drawnAll(page, server); // top has drawn its whole first screen
      const drawn = await readScreen(page);
      await page.reload();
      assert.equal(page.url(), sessionUrl);
      const after = await waitForScreen(
        page,
        'the screen again',
        (rows, s) => s.state.connected && rows.some((row) => /^\s*PID\s+USER/.test(row)),
      );
      assert.ok(before.state.hellos === 1 && after.state.hellos === 1);
      assert.deepEqual(after.rows, drawn.rows);
      assert.deepEqual([after.cursorX, after.cursorY], [drawn.cursorX, drawn.cursorY]);
      await page.locator('.xterm').click();
      await page.keyboard.press('q');
      await waitForScreen(page, 'the prompt after top', showsPrompt);
      assert.deepEqual(await run(page, 'echo "$KEPT"'), ['across-reloads']);
    }));

  test('a read-only link sees the output live and its keys change nothing', (t) =>
    withPage(t, { width: 900, height: 500 }, async (owner) => {
      const link = await owner.locator('#share-link').getAttribute('href');
      assert.match(link, /\/v\/[0-9a-f]{32}#key=/);
      const viewerContext = await browser.newContext({ viewport: { width: 900, height: 500 } });
      t.after(() => viewerContext.close());
      const viewer = await viewerContext.newPage();
      await viewer.goto(link);
      await waitForScreen(viewer, 'the prompt', showsPrompt);
      await waitFor(
        'the owner to see one viewer',
        async () => (await owner.locator('#viewers').textContent()) === '1 watching',
        5000,
      );

      await typeLine(owner, 'echo "live $((6 * 7))"');
      await waitForScreen(viewer, "the owner's output", (rows) => rows.includes('live 42'));

      await viewer.locator('.xterm').click();
      await typeLine(viewer, 'echo typed by the viewer');
      await viewer.setViewportSize({ width: 500, height: 300 });
      await sleep(500);
      const seen = await readScreen(owner);
      assert.ok(!seen.rows.join('\n').includes('viewer'), seen.rows.join('\n'));
      // Nor did the viewer's window size reach the application.
      assert.deepEqual(await stty(owner), { cols: seen.cols, rows: seen.termRows });
    }));

  test("a viewer in a smaller window than the owner's follows the cursor and says the view is clipped", (t) =>
    withPage(t, { width: 900, height: 500 }, async (owner) => {
      const link = await owner.locator('#share-link').getAttribute('href');
      const viewerContext = await browser.newContext({ viewport: { width: 420, height: 260 } });
      t.after(() => viewerContext.close());
      const viewer = await viewerContext.newPage();
      await viewer.goto(link);
      await waitForScreen(viewer, 'the prompt', showsPrompt);
      await waitFor(
        'the bar to say the view is clipped',
        async () => /clipped/.test(await viewer.locator('#status').textContent()),
        5000,
      );
      // Where the owner's cursor goes (the last row; far right; the top), the
      // viewer's window shows it.
      const cursorShown = () =>
        viewer.evaluate(() => {
          const box = document.getElementById('terminal');
          const screen = box.querySelector('.xterm-screen');
          const { term } = window.qorvel;
          const { cursorX, cursorY } = term.buffer.active;
          const width = screen.offsetWidth / term.cols;
          const height = screen.offsetHeight / term.rows;
          const inside = (from, length, at, size) => at >= from && at + size <= from + length + 1;
          return (
            inside(box.scrollTop, box.clientHeight, cursorY * height, height) &&
            inside(box.scrollLeft, box.clientWidth, cursorX * width, width) && { cursorX, cursorY }
          );
        });
      for (const [what, command, where] of [
        ['the last row', 'seq 1 100', (at) => at.cursorY > 20],
        // (Enter ends the read that keeps it there.)
        ['the far right', `clear; printf '%0.s-' {1..80}; read -r`, (at) => at.cursorX === 80],
        ['the prompt after it', '', (at) => at.cursorY > 0],
        ['the top', 'clear', (at) => at.cursorY === 0],
      ]) {
        await typeLine(owner, command);
        await drawnAll(viewer, server);
        const at = await waitFor(`the viewer to show ${what}`, cursorShown, 5000);
        assert.ok(where(at), `${what}: ${JSON.stringify(at)}`);
      }
      // A window as large as the owner's shows it all, and says nothing.
      await viewer.setViewportSize({ width: 1200, height: 700 });
      await waitFor(
        'the bar to stop saying so',
        async () => !/clipped/.test(await viewer.locator('#status').textContent()),
        5000,
      );
    }));

  test("a phone-sized window's bar shows the read-only link, its copy button and the recording's", async (t) => {
    const context = await browser.newContext({ viewport: { width: 360, height: 640 } });
    t.after(() => context.close());
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    const page = await openOwner(context, server);
    const shown = await page.evaluate(() => {
      const visible = (id) => {
        const box = document.getElementById(id).getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return {
          inside: box.left >= 0 && box.right <= window.innerWidth && box.width > 0,
          hit: hit?.id === id || hit?.closest?.(`#${id}`) !== null,
        };
      };
      return {
        copy: visible('share-copy'),
        link: visible('share-link'),
        status: visible('status'),
        play: visible('recording-play'),
        download: visible('recording-download'),
      };
    });
    assert.deepEqual(shown, {
      copy: { inside: true, hit: true },
      link: { inside: true, hit: true },
      status: { inside: true, hit: true },
      play: { inside: true, hit: true },
      download: { inside: true, hit: true },
    });
    await page.locator('#share-copy').click();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, await page.locator('#share-link').getAttribute('href'));
  });

  test('Ctrl-C after yes gives the prompt back', (t) =>
    withPage(t, { width: 900, height: 500 }, async (page) => {
      await typeLine(page, 'yes');
      await waitForScreen(
        page,
        'the flood',
        (rows) => rows.filter((row) => row === 'y').length > 10,
      );
      await sleep(2000); // far more output than the page can draw
      const pressedAt = Date.now();
      await page.keyboard.press('Control+C');
      await waitForScreen(page, 'the prompt', showsPrompt, 10000);
      const waited = Date.now() - pressedAt;
      assert.ok(waited < 5000, `the prompt came back after ${waited} ms`);
      assert.deepEqual(await run(page, 'echo after the flood'), ['after the flood']);
    }));

  test('a paste of 100 000 characters reaches the application whole', (t) =>
    withPage(t, { width: 900, height: 500 }, async (page) => {
      // Without canonical mode the terminal's 4 KiB line limit does not cut the paste.
      await page.evaluate(() => window.qorvel.term.clear());
      await typeLine(page, 'stty -icanon; echo paste-now; head -c 100000 | wc -c; stty icanon');
      await waitForScreen(page, 'the terminal out of canonical mode', (rows) =>
        rows.includes('paste-now'),
      );
      await page.keyboard.insertText('p'.repeat(100000));
      // The count follows the echoed paste on its last row.
      await waitForScreen(
        page,
        'the count',
        (rows) => rows.some((row) => /(^|p)100000$/.test(row)) && showsPrompt(rows),
        30000,
      );
    }));

  test('seq 1 200000 arrives complete and in order', (t) =>
    withPage(t, { width: 900, height: 500 }, async (page) => {
      await page.evaluate(() => {
        const decoder = new TextDecoder();
        window.received = '';
        window.qorvel.tap = (bytes) => {
          window.received += decoder.decode(bytes, { stream: true });
        };
      });
      await typeLine(page, 'seq 1 200000');
      await waitForScreen(
        page,
        'the last line',
        (rows) => rows.includes('200000') && showsPrompt(rows),
        60000,
      );
      const received = await page.evaluate(() => window.received);
      const start = received.search(/[\r\n]1\n2\n/) + 1;
      const expected = Array.from({ length: 200000 }, (_, i) => i + 1).join('\n') + '\n';
      assert.ok(start > 0, 'the first line is missing');
      assert.equal(received.slice(start, start + expected.length), expected);
      // A burst is drawn whole: nothing skipped, nothing passed over.
      const { state } = await readScreen(page);
      assert.deepEqual([state.skipped, state.passed], [0, 0]);
    }));

  test('the page says the session ended within a second of exit, and nothing is left', (t) =>
    withPage(t, { width: 900, height: 500 }, async (page) => {
      await typeLine(page, 'echo last words');
      await waitForScreen(page, 'the last words', (rows) => rows.includes('last words'));
      await page.keyboard.type('exit');
      const pressedAt = Date.now();
      await page.keyboard.press('Enter');
      await waitFor(
        'the end notice',
        async () => (await page.locator('#status').textContent()) === 'session ended',
        5000,
        20,
      );
      const waited = Date.now() - pressedAt;
      assert.ok(waited < 1500, `the end showed ${waited} ms after exit`);
      const { rows } = await readScreen(page);
      assert.ok(rows.includes('last words') && rows.includes('[session ended]'), rows.join('\n'));
    }));

  test('every session and its files are gone after the pages close', async () => {
    for (const context of browser.contexts()) await context.close();
    await assertNothingLeft(server, 20000).catch((err) => {
      err.message += `\n${server.stdout}`;
      throw err;
    });
  });
});
