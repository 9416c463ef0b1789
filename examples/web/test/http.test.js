'use strict';
// The server as a front-end author and as an intruder meet it over HTTP and
// its WebSocket: the token and the other checks in front of every request, the
// live connection of owners and viewers, and how long sessions live.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const {
  ServerProcess,
  startServer,
  assertNothingLeft,
  idsInProcessList,
  request,
  newSession,
  LiveClient,
  attach,
  waitFor,
  sleep,
  SHELL,
} = require('./helpers');

const promptAfter = (line) => new RegExp(`${line}\\n(\\x1b\\[\\?2004h)?web\\$ $`);

// A size comes back to the page as soon as the server has passed it on; the
// application's terminal takes it once the session has read its control line,
// which on a loaded machine can be after a command typed at once. So this asks
// `stty size` until the answer is the size wanted.
async function sizeInside(client, wanted, timeoutMs = 15000) {
  const giveUpAt = Date.now() + timeoutMs;
  for (;;) {
    const from = client.seen.length;
    client.type('stty size\r');
    // Not anchored at the end: the shell may redraw its prompt after it, on the
    // SIGWINCH that the size brings.
    await client.waitFor('an answer from stty', (c) =>
      /\d+ \d+\n(\x1b\[\?2004h)?web\$ /.test(c.seen.slice(from)),
    );
    if (client.seen.slice(from).includes(`${wanted}\n`)) return;
    if (Date.now() > giveUpAt)
      throw new Error(`stty size never said ${wanted}: ${JSON.stringify(client.seen.slice(from))}`);
    await sleep(100);
  }
}

// Sends one raw request line, as no HTTP client library would, and returns the status.
function rawStatus(server, target) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1', () => {
      socket.end(
        `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nCookie: ${server.cookie}\r\nConnection: close\r\n\r\n`,
      );
    });
    let answer = '';
    socket.setEncoding('latin1').on('data', (text) => {
      answer += text;
    });
    socket.on('end', () => resolve(Number(/^HTTP\/1\.1 (\d+)/.exec(answer)?.[1])));
    socket.on('error', reject);
    socket.setTimeout(5000, () => socket.destroy(new Error(`no answer to GET ${target}`)));
  });
}

async function liveStatus(server, path, headers) {
  const client = new LiveClient(server, path, { headers });
  const { status } = await client.opened;
  await client.close();
  return status;
}

describe('the checks in front of every request', { timeout: 60000 }, () => {
  let server;
  let owner;
  let share;
  before(async () => {
    server = await startServer();
    owner = await attach(server, await newSession(server));
    await owner.waitForOutput('web$ ');
    owner.type('echo "secret $((6 * 7))"\r');
    await owner.waitForOutput('secret 42');
    share = new URL(owner.message('hello').share, server.url);
  });
  after(async () => {
    await owner?.close();
    await server?.stop();
  });

  test('without the token: 401 or 403, no session and no output, also for an id from the process list', async () => {
    const [id] = idsInProcessList(server);
    assert.match(id, /^[0-9a-f]{32}$/);
    const noCookie = { Cookie: undefined };
    const plain = [
      ['GET', '/', noCookie, 401],
      ['GET', '/?token=not-the-token-at-all', noCookie, 403],
      ['GET', '/', { Cookie: 'qorvel_token=not-the-token-at-all' }, 403],
      ['POST', '/sessions', noCookie, 401],
      ['GET', `/s/${id}`, noCookie, 401],
      ['GET', `/s/${id}?key=${share.searchParams.get('key')}`, noCookie, 401],
      ['GET', `/v/${id}`, noCookie, 401],
      ['GET', `/v/${id}?key=not-the-key-at-all`, noCookie, 403],
      ['GET', '/assets/terminal.js', noCookie, 401],
    ];
    for (const [method, path, headers, status] of plain) {
      const res = await request(server, method, path, {
        headers,
        body: method === 'POST' ? '{}' : undefined,
      });
      assert.equal(res.status, status, `${method} ${path}`);
      assert.doesNotMatch(res.body.toString(), /secret|web\$/);
    }
    const live = [
      [`/s/${id}/live`, noCookie, 401],
      [`/s/${id}/live?token=not-the-token-at-all`, noCookie, 403],
      [`/v/${id}/live`, noCookie, 401],
      [`/v/${id}/live?key=not-the-key-at-all`, noCookie, 403],
      // A viewer's secret opens the view, never the owner's connection.
      [`/s/${id}/live?key=${share.searchParams.get('key')}`, noCookie, 401],
    ];
    for (const [path, headers, status] of live)
      assert.equal(await liveStatus(server, path, headers), status, path);
    assert.deepEqual(idsInProcessList(server), [id]);
  });

  test('the printed address puts the token into an HttpOnly, SameSite=Strict cookie', async () => {
    const res = await request(server, 'GET', `/?token=${server.token}`, {
      headers: { Cookie: undefined },
    });
    assert.equal(res.status, 303);
    assert.equal(res.headers.location, '/');
    assert.deepEqual(res.headers['set-cookie'], [
      `qorvel_token=${server.token}; Path=/; HttpOnly; SameSite=Strict`,
    ]);
    const view = await request(server, 'GET', share.pathname + share.search, {
      headers: { Cookie: undefined },
    });
    assert.equal(view.status, 303);
    assert.equal(view.headers.location, share.pathname);
    assert.match(
      view.headers['set-cookie'][0],
      /^qorvel_view_[0-9a-f]{32}=[\w-]+; Path=\/; HttpOnly; SameSite=Strict$/,
    );
  });

  test('malformed request targets get 400', async () => {
    for (const target of ['//[', '//%', '//', '/%zz', '/%', '*', 'http://127.0.0.1/', '/a b'])
      assert.equal(await rawStatus(server, target), 400, target);
  });

  test('a live connection to a session that is not there is closed, and a bad frame on it ends nothing', async () => {
    const stray = new LiveClient(server, `/s/${'0'.repeat(32)}/live`);
    assert.equal((await stray.opened).status, 101);
    // A frame with the reserved opcode 3, masked as a client's must be.
    stray.ws._socket.write(Buffer.from([0x83, 0x80, 0, 0, 0, 0]));
    assert.ok([4404, 1002, 1006].includes(await stray.closed), 'the stray connection is closed');
    assert.equal(
      (await request(server, 'GET', '/', { headers: { Cookie: server.cookie } })).status,
      200,
    );
    assert.equal(server.proc.exitCode, null);
  });

  test('answers only pages of its own origin', async () => {
    const cases = [
      [{ Host: 'evil.example:80' }, 403],
      [{ Host: `evil.example:${server.port}` }, 403],
      [{ Origin: 'http://evil.example' }, 403],
      [{ Origin: `http://127.0.0.1:${server.port + 1}` }, 403],
      [{ Origin: `http://localhost:${server.port}` }, 200],
      [{ Host: `localhost:${server.port}` }, 200],
    ];
    for (const [headers, status] of cases)
      assert.equal(
        (await request(server, 'GET', '/', { headers })).status,
        status,
        JSON.stringify(headers),
      );
    const posted = await request(server, 'POST', '/sessions', {
      headers: { Origin: 'http://evil.example' },
      body: '{}',
    });
    assert.equal(posted.status, 403);
    const [id] = idsInProcessList(server);
    assert.equal(await liveStatus(server, `/s/${id}/live`, { Origin: 'http://evil.example' }), 403);
  });

  test('refuses what is not one of its pages, files or sessions', async () => {
    const [id] = idsInProcessList(server);
    const cases = [
      ['GET', '/server.js', 404],
      ['GET', '/assets/../server.js', 404],
      ['GET', '/public/terminal.js', 404],
      ['GET', `/s/${id}/../../etc/passwd`, 404],
      ['GET', `/s/${id.toUpperCase()}`, 404],
      ['GET', '/sessions', 405],
      ['POST', '/', 405],
      ['POST', `/s/${id}`, 405],
      ['POST', '/assets/terminal.js', 405],
    ];
    for (const [method, path, status] of cases)
      assert.equal((await request(server, method, path)).status, status, `${method} ${path}`);
    assert.equal(await liveStatus(server, `/s/${'0'.repeat(32)}/live`), 101);
  });

  test('a session starts only at a size from 1x1 to 1000x1000', async () => {
    for (const body of [
      'not json',
      '{"cols": 0, "rows": 24}',
      '{"cols": 80, "rows": 1001}',
      '{"cols": "80", "rows": 24}',
      '{"cols": 1.5, "rows": 24}',
    ])
      assert.equal(
        (
          await request(server, 'POST', '/sessions', {
            body,
            headers: { 'Content-Type': 'application/json' },
          })
        ).status,
        400,
        body,
      );
    const tooBig = await request(server, 'POST', '/sessions', {
      body: `{"cols": 80, "rows": 24, "x": "${'x'.repeat(2000)}"}`,
    });
    assert.equal(tooBig.status, 413);
    assert.equal(idsInProcessList(server).length, 1);
  });

  test('a token from the environment is taken, and the sessions do not inherit it', async (t) => {
    const secret = 'from-the-environment-0123';
    const own = await startServer(SHELL, {
      token: null,
      env: { PS1: 'web$ ', QORVEL_WEB_TOKEN: secret },
    });
    t.after(() => own.stop());
    assert.equal(own.token, secret);
    const page = await attach(own, await newSession(own));
    t.after(() => page.close());
    page.type('echo "[${QORVEL_WEB_TOKEN-unset}]"\r');
    await page.waitForOutput(promptAfter('\\[unset\\]'));
  });

  test('a server without --token makes a random one and prints it', async (t) => {
    const own = await startServer(SHELL, { token: null });
    t.after(() => own.stop());
    assert.match(own.stdout, /open http:\/\/127\.0\.0\.1:\d+\/\?token=[\w-]{32,}\n/);
    assert.equal((await request(own, 'GET', '/')).status, 200);
    assert.equal(
      (await request(own, 'GET', '/', { headers: { Cookie: server.cookie } })).status,
      403,
    );
  });
});

describe('a session over the live connection', { timeout: 90000, concurrency: true }, () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(() => server?.stop());

  test("starts at the page's size and follows every size the owner sends", async (t) => {
    const owner = await attach(server, await newSession(server, { cols: 100, rows: 30 }));
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    assert.deepEqual([owner.message('hello').cols, owner.message('hello').rows], [100, 30]);
    owner.type('stty size\r');
    await owner.waitForOutput(promptAfter('30 100'));
    for (const bad of [
      { cols: 0, rows: 5 },
      { cols: 5, rows: 1001 },
      { cols: '7', rows: 7 },
    ])
      owner.send({ t: 'size', ...bad });
    owner.send({ t: 'size', cols: 132, rows: 43 });
    await owner.waitFor('the size to come back', (c) =>
      c.messages.some((m) => m.t === 'size' && m.cols === 132),
    );
    await sizeInside(owner, '43 132');
  });

  test('a page that attaches again gets the same screen and the same shell', async (t) => {
    const id = await newSession(server);
    const first = await attach(server, id);
    await first.waitForOutput('web$ ');
    first.type('KEPT=still-here; printf "line %s\\n" one two\r');
    await first.waitForOutput(promptAfter('line two'));
    await first.close();
    const again = await attach(server, id);
    t.after(() => again.close());
    // The server's copy of the screen, and what came after the point it had
    // reached (it gives way while a page waits for bytes).
    await again.waitForOutput(/line one\r?\n.*line two/s);
    again.type('echo "$KEPT"\r');
    await again.waitForOutput(promptAfter('still-here'));
  });

  test('a viewer sees the output live; its keys and sizes change nothing; the owner sees it counted', async (t) => {
    const id = await newSession(server);
    const owner = await attach(server, id);
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    const share = new URL(owner.message('hello').share, server.url);
    const viewer = new LiveClient(server, `/v/${id}/live?key=${share.searchParams.get('key')}`, {
      headers: { Cookie: undefined },
    });
    t.after(() => viewer.close());
    assert.equal((await viewer.opened).status, 101);
    await owner.waitFor('one viewer', (c) => c.messages.at(-1)?.viewers === 1);
    // The owner is told of the viewer when it connects, before its hello.
    await viewer.waitFor("the viewer's hello", (c) => c.message('hello'));
    assert.equal(viewer.message('hello').share, undefined);

    viewer.type('echo typed by the viewer\r');
    viewer.send({ t: 'size', cols: 20, rows: 5 });
    owner.type('echo "live $((6 * 7))"; stty size\r');
    await viewer.waitForOutput(promptAfter('live 42\\n24 80'));
    await sleep(300);
    assert.doesNotMatch(owner.seen, /viewer/);
    await viewer.close();
    await owner.waitFor('no viewer', (c) => c.messages.at(-1)?.viewers === 0);
  });

  test('the end reaches the page within a second of the exit, after the last output', async (t) => {
    const owner = await attach(server, await newSession(server));
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    owner.type('echo bye; exit\r');
    await owner.waitForOutput('bye\n');
    const exitedAt = Date.now();
    await owner.waitFor('the end', (c) => c.message('end'), 5000);
    const waited = Date.now() - exitedAt;
    assert.ok(waited < 1000, `the end came ${waited} ms after the exit`);
    assert.equal(owner.messages.at(-1).t, 'end');
  });

  test('a flood is skipped for a slow page, and Ctrl-C brings the prompt back', async (t) => {
    const id = await newSession(server);
    const slow = new LiveClient(server, `/s/${id}/live`);
    t.after(() => slow.close());
    // Acknowledges one message every 20 ms: far slower than `yes` writes.
    slow.ws.removeAllListeners('message');
    let output = '';
    const pending = [];
    slow.ws.on('message', (data, isBinary) => {
      if (!isBinary) return slow.messages.push(JSON.parse(data.toString()));
      output += data.toString('latin1');
      pending.push(1);
    });
    const acker = setInterval(() => pending.shift() && slow.ws.send('{"t":"ack"}'), 20);
    t.after(() => clearInterval(acker));
    await slow.opened;
    slow.type('yes\r');
    await slow.waitFor('a skip', (c) => c.message('skip'), 20000);
    slow.type('\x03');
    await waitFor(
      'the prompt after the flood',
      () => /\^C\n?(\x1b\[\?2004h)?web\$ $/.test(output.slice(-40)),
      10000,
    );
    const skipped = slow.messages
      .filter((m) => m.t === 'skip')
      .reduce((sum, m) => sum + m.bytes, 0);
    assert.ok(skipped > output.length, `skipped ${skipped} bytes, sent ${output.length}`);
  });

  test('a short application delivers its whole output, then the end', async (t) => {
    const own = await startServer(['--', 'sh', '-c', 'printf "one line\\n"']);
    t.after(() => own.stop());
    const client = await attach(own, await newSession(own));
    await client.waitFor('the end', (c) => c.message('end'));
    assert.match(client.seen, /^one line(\n|\x1b)/);
    await client.close();
    await assertNothingLeft(own, 15000);
  });

  test('an application that cannot run says why through its output', async (t) => {
    const own = await startServer(['--', '/nonexistent/app']);
    t.after(() => own.stop());
    const client = await attach(own, await newSession(own));
    await client.waitFor('the end', (c) => c.message('end'));
    assert.match(client.seen, /\/nonexistent\/app/);
    await client.close();
  });
});

describe('how long sessions live', { timeout: 120000, concurrency: true }, () => {
  test('an attached page keeps its session past the idle limit; the linger time after it left, it ends', async (t) => {
    const server = await startServer(['--linger', '2', ...SHELL]);
    t.after(() => server.stop());
    const id = await newSession(server);
    const page = await attach(server, id);
    await page.waitForOutput('web$ ');
    await sleep(12000); // past the session's ten-second idle limit
    assert.doesNotMatch(server.stdout, /ended/);
    page.type('echo alive\r');
    await page.waitForOutput(promptAfter('alive'));
    await page.close();
    const leftAt = Date.now();
    await waitFor(
      'the session to end',
      () => server.stdout.includes(`session ${id} ended`),
      20000,
      100,
    );
    const waited = Date.now() - leftAt;
    // The linger time, then the session's own five-second grace.
    assert.ok(waited > 6000 && waited < 11000, `ended ${waited} ms after the page left`);
    assert.match(server.stdout, new RegExp(`session ${id}: no page for 2 s, ending it`));
    await assertNothingLeft(server);
  });

  test('a session killed outright is reported ended and cleaned up', async (t) => {
    const server = await startServer();
    t.after(() => server.stop());
    const page = await attach(server, await newSession(server));
    await page.waitForOutput('web$ ');
    process.kill(server.sessionPids()[0], 'SIGKILL');
    await page.waitFor('the end', (c) => c.message('end'), 5000);
    await page.close();
    await assertNothingLeft(server);
    for (const dir of server.sessionDirs()) assert.ok(!fs.existsSync(dir), `${dir} is left`);
  });

  test('no more sessions than --max-sessions run at once', async (t) => {
    const server = await startServer(['--max-sessions', '1', ...SHELL]);
    t.after(() => server.stop());
    await newSession(server);
    const res = await request(server, 'POST', '/sessions', { body: '{}' });
    assert.equal(res.status, 503);
  });

  test('ending the server ends its sessions and then the server, by its signal', async (t) => {
    const server = await startServer();
    t.after(() => server.stop());
    const pages = [
      await attach(server, await newSession(server)),
      await attach(server, await newSession(server)),
    ];
    for (const page of pages) await page.waitForOutput('web$ ');
    const startedAt = Date.now();
    server.proc.kill('SIGTERM');
    const { signal } = await server.exited;
    const waited = Date.now() - startedAt;
    assert.equal(signal, 'SIGTERM');
    assert.ok(waited > 3000 && waited < 15000, `server ended after ${waited} ms`);
    await assertNothingLeft(server, 3000);
  });
});

describe('bad command lines', { timeout: 60000 }, () => {
  test('each gives one line on stderr and status 1', async () => {
    const busy = net.createServer().listen(0, '127.0.0.1');
    await new Promise((resolve) => busy.once('listening', resolve));
    after(() => busy.close());
    const cases = [
      [['--port', 'abc'], /--port/],
      [['--port', '70000'], /--port/],
      [['--port'], /--port/],
      [['--max-sessions', '0'], /--max-sessions/],
      [['--linger', '-1'], /--linger/],
      [['--token', 'short'], /--token/],
      [['--token', 'with spaces in it, too many'], /--token/],
      [[], /QORVEL_WEB_TOKEN/, 0, { QORVEL_WEB_TOKEN: 'short' }],
      [['--qorvel', '/nonexistent/qorvel'], /--qorvel/],
      [['--frobnicate'], /unknown option "--frobnicate"/],
      [[], /cannot listen on 127\.0\.0\.1:\d+/, busy.address().port],
    ];
    for (const [args, message, port = 0, env = {}] of cases) {
      const server = new ServerProcess(args, { port, token: null, env });
      const { code } = await server.exited;
      await server.stop();
      assert.equal(code, 1, args.join(' '));
      const lines = server.stderr.split('\n').filter(Boolean);
      assert.equal(lines.length, 1, `${args.join(' ')}: ${server.stderr}`);
      assert.match(lines[0], message);
      assert.doesNotMatch(server.stdout, /listening/);
    }
  });
});
