'use strict';
// The server behind Debian's nginx with the repository's configuration: TLS,
// nginx's basic authentication naming the user, the WebSocket upgrade passed
// on. A browser (Chromium) and its users alice and bob meet it as they would
// on a host; then two servers behind one nginx share the users' sessions.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const {
  ServerProcess,
  assertNothingLeft,
  request,
  newSession,
  LiveClient,
  waitFor,
  WEB,
  SHELL,
  SHELL_ENV,
} = require('./helpers');
const { Nginx, NAME } = require('./nginx');
const {
  CHROMIUM_FLAGS,
  findChromium,
  readScreen,
  waitForScreen,
  showsPrompt,
  typeLine,
  run,
  stty,
  statusText,
} = require('./page');

const RESULTS = path.join(WEB, 'test-results');
const USERS = { alice: 'alice-secret', bob: 'bob-secret' };
const promptAfter = (line) => new RegExp(`${line}\\n(\\x1b\\[\\?2004h)?web\\$ $`);

async function startBehind(nginx, socketName, args = []) {
  return new ServerProcess([...nginx.serverArgs(socketName), ...args, ...SHELL], {
    env: SHELL_ENV,
    token: null,
    origin: nginx.origin,
    headers: { 'X-Remote-User': 'alice' },
  }).listening();
}

describe('behind nginx, for several users', { timeout: 240000 }, () => {
  let nginx;
  let server;
  let browser;
  before(async () => {
    nginx = await new Nginx({ site: 'qorvel-web.conf', users: USERS }).start();
    server = await startBehind(nginx, 'web.sock', ['--linger', '5']);
    browser = await chromium.launch({
      executablePath: findChromium(),
      args: [...CHROMIUM_FLAGS, `--host-resolver-rules=MAP ${NAME} 127.0.0.1`],
      timeout: 30000,
    });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await nginx?.stop();
  });

  // A browser profile of `user`, which answers nginx's challenge with the password.
  async function withUser(t, user, body, viewport = { width: 900, height: 500 }) {
    const context = await browser.newContext({
      viewport,
      ignoreHTTPSErrors: true, // the test's own certificate
      httpCredentials: { username: user, password: USERS[user] },
    });
    t.after(() => context.close());
    try {
      await body(context);
    } catch (err) {
      fs.mkdirSync(RESULTS, { recursive: true });
      const file = path.join(RESULTS, `nginx-${t.name.replace(/[^a-z0-9]+/gi, '-')}.png`);
      await context
        .pages()
        .at(-1)
        ?.screenshot({ path: file })
        .catch(() => {});
      err.message += ` (screenshot: ${file})\n${nginx.log().slice(-2000)}`;
      throw err;
    }
  }

  // Opens the list, starts a session from it, and returns the terminal's page.
  async function startFromList(context) {
    const page = await context.newPage();
    await page.goto(`${nginx.origin}/term/`);
    await waitFor(
      'the list',
      async () => (await page.locator('#user').textContent()) !== '',
      10000,
    );
    await page.click('#new');
    await waitForScreen(page, 'the prompt', showsPrompt);
    assert.match(new URL(page.url()).pathname, /^\/term\/s\/[0-9a-f]{32}$/);
    await page.locator('.xterm').click();
    return page;
  }

  test('nginx lets nobody in without a password, and a header a client forges is replaced', async () => {
    const stranger = { ...nginx.front('alice'), defaultHeaders: {} };
    assert.equal((await request(stranger, 'GET', '/term/')).status, 401);
    const bobAsAlice = await request(nginx.front('bob'), 'GET', '/term/sessions', {
      headers: { 'X-Remote-User': 'alice' },
    });
    assert.equal(bobAsAlice.status, 200);
    assert.equal(JSON.parse(bobAsAlice.body).user, 'bob');
    // Only nginx reaches the socket: every other local user is refused by its mode.
    assert.equal(fs.statSync(server.socketPath).mode & 0o777, 0o660);
    assert.equal(
      fs.statSync(server.socketPath).gid,
      process.geteuid() === 0 ? 65534 : process.getegid(),
    );
  });

  test('a session started from the list fits the window, over TLS', (t) =>
    withUser(t, 'alice', async (context) => {
      const page = await startFromList(context);
      const screen = await readScreen(page);
      assert.deepEqual(await stty(page), { cols: screen.cols, rows: screen.termRows });
      await page.setViewportSize({ width: 1200, height: 700 });
      const wider = await waitForScreen(
        page,
        'a wider terminal',
        (rows, s) => s.cols > screen.cols,
      );
      await waitFor(
        'the application to have the new size',
        async () => (await stty(page)).cols === wider.cols,
        15000,
        100,
      );
    }));

  test('a reload shows the same screen and the same shell', (t) =>
    withUser(t, 'alice', async (context) => {
      const page = await startFromList(context);
      await typeLine(page, 'export KEPT=across-reloads; printf "line %s\\n" one two three');
      const drawn = await waitForScreen(page, 'the lines', (rows) => rows.includes('line three'));
      await page.reload();
      const again = await waitForScreen(
        page,
        'the screen again',
        (rows, s) => s.state.connected && rows.includes('line three'),
      );
      assert.deepEqual(again.rows, drawn.rows);
      await page.locator('.xterm').click();
      assert.deepEqual(await run(page, 'echo "$KEPT"'), ['across-reloads']);
    }));

  test('a read-only link: alice watches on another device; bob is refused everywhere', (t) =>
    withUser(t, 'alice', async (context) => {
      const owner = await startFromList(context);
      const sessionPath = new URL(owner.url()).pathname;
      const link = await owner.locator('#share-link').getAttribute('href');
      assert.match(link, /^https:\/\/term\.test:\d+\/term\/v\/[0-9a-f]{32}#key=/);

      await withUser(t, 'alice', async (elsewhere) => {
        const viewer = await elsewhere.newPage();
        await viewer.goto(link);
        await waitForScreen(viewer, 'the prompt', showsPrompt);
        await typeLine(owner, 'echo "live $((6 * 7))"');
        await waitForScreen(viewer, "the owner's output", (rows) => rows.includes('live 42'));
      });

      await withUser(t, 'bob', async (bobs) => {
        for (const address of [link, `${nginx.origin}${sessionPath}`]) {
          const page = await bobs.newPage();
          await page.goto(address);
          await waitFor(
            `bob refused at ${address}`,
            async () => /^no such session/.test(await statusText(page)),
            10000,
          );
          const { rows } = await readScreen(page);
          assert.ok(!rows.join('\n').includes('live 42'), rows.join('\n'));
        }
        const list = await bobs.newPage();
        await list.goto(`${nginx.origin}/term/`);
        await waitFor(
          'bob’s list',
          async () => (await list.locator('#user').textContent()) === 'bob',
          10000,
        );
        assert.equal(await list.locator(`tr[data-id]`).count(), 0);
      });
      assert.deepEqual(await run(owner, 'echo "still $((6 * 7))"'), ['still 42']);
    }));

  test("the list shows alice's sessions with their viewers, and ends one", (t) =>
    withUser(t, 'alice', async (context) => {
      const page = await startFromList(context);
      const id = new URL(page.url()).pathname.split('/').pop();
      const list = await context.newPage();
      await list.goto(`${nginx.origin}/term/`);
      const row = list.locator(`tr[data-id="${id}"]`);
      await row.waitFor({ timeout: 10000 });
      assert.match(await row.textContent(), /bash --norc --noprofile/);
      await row.locator('button.end').click();
      await waitFor('the end', async () => (await statusText(page)) === 'session ended', 15000);
    }));

  test('every session and its files are gone after the pages close', async () => {
    for (const context of browser.contexts()) await context.close();
    await assertNothingLeft(server, 30000);
  });
});

describe('two servers behind one nginx', { timeout: 180000 }, () => {
  // Enough users that the hash gives each server some.
  const users = Object.fromEntries(
    ['ann', 'ben', 'cat', 'dan', 'eve', 'fay', 'gus', 'hal'].map((u) => [u, `${u}-secret`]),
  );
  let nginx;
  const servers = {};
  before(async () => {
    nginx = await new Nginx({ site: 'qorvel-web-cluster.conf', users }).start();
    for (const id of ['a', 'b'])
      servers[id] = await startBehind(nginx, `${id}.sock`, ['--server-id', id]);
  });
  after(async () => {
    for (const server of Object.values(servers)) await server.stop();
    await nginx?.stop();
  });

  test('sessions spread over both; a reload and a viewer reach the one that holds it; one ending leaves the other’s alone', async (t) => {
    const started = [];
    for (const user of Object.keys(users)) {
      const front = nginx.front(user);
      const { id, path: at } = await newSession(front, { at: '/term/sessions', answer: true });
      started.push({ user, front, id, at, server: at.split('/')[2] });
    }
    const on = (server) => started.filter((s) => s.server === server);
    assert.ok(on('a').length > 0 && on('b').length > 0, JSON.stringify(started.map((s) => s.at)));
    for (const s of started)
      assert.match(servers[s.server].stdout, new RegExp(`session ${s.id} started for ${s.user}`));

    // One of each: typed into, left, attached again, watched.
    const pick = [on('a')[0], on('b')[0]];
    for (const s of pick) {
      const first = new LiveClient(s.front, `${s.at}/live`);
      await first.waitForOutput('web$ ');
      first.type(`echo "kept on ${s.server}"\r`);
      await first.waitForOutput(promptAfter(`kept on ${s.server}`));
      const key = new URLSearchParams(first.message('hello').share.split('#')[1]).get('key');
      assert.match(first.message('hello').share, new RegExp(`^/term/${s.server}/v/${s.id}#`));
      await first.close();
      s.owner = new LiveClient(s.front, `${s.at}/live`);
      t.after(() => s.owner.close());
      await s.owner.waitForOutput(`kept on ${s.server}`);
      s.viewer = new LiveClient(s.front, `/term/${s.server}/v/${s.id}/live`, { auth: { key } });
      t.after(() => s.viewer.close());
      await s.viewer.waitForOutput(`kept on ${s.server}`);
    }
    // A session's path under the other server's id reaches no session.
    const [onA] = pick;
    const astray = new LiveClient(onA.front, `/term/b/s/${onA.id}/live`);
    assert.equal(await astray.closed, 4404);

    // Server a ends; b's sessions go on as if nothing happened.
    servers.a.proc.kill('SIGTERM');
    await servers.a.exited;
    await assertNothingLeft(servers.a);
    const [, onB] = pick;
    onB.owner.type('echo "b goes on $((6 * 7))"\r');
    await onB.owner.waitForOutput(promptAfter('b goes on 42'));
    await onB.viewer.waitForOutput('b goes on 42');
    assert.equal(onB.owner.message('end'), undefined);
    await onA.owner.waitFor(
      'the end of a’s session',
      (c) => c.message('end') || c.ws.readyState === 3,
    );
    // A user whose sessions were on a gets new ones on b.
    const moved = await newSession(onA.front, { at: '/term/sessions', answer: true });
    assert.match(moved.path, /^\/term\/b\/s\//);
  });
});
