'use strict';
// The server as a front-end author and as an intruder meet it over HTTP and
// its WebSocket: the token and the other checks in front of every request, the
// live connection of owners and viewers, and how long sessions live.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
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
const { MAX_VIEWERS } = require('../lib/live');

const viewKey = (owner) =>
  new URLSearchParams(owner.message('hello').share.split('#')[1]).get('key');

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
        `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nAuthorization: ${server.authorization}\r\nConnection: close\r\n\r\n`,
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

// A live connection's answer to a first message: the close code, and whether
// anything of the session came before it.
async function liveRefusal(server, path, auth) {
  const client = new LiveClient(server, path, { auth });
  assert.equal((await client.opened).status, 101, path);
  const code = await client.closed;
  return { code, told: client.messages.length > 0 || client.output.length > 0 };
}

describe('the checks in front of every request', { timeout: 60000 }, () => {
  let server;
  let owner;
  let key;
  before(async () => {
    server = await startServer();
    owner = await attach(server, await newSession(server));
    await owner.waitForOutput('web$ ');
    owner.type('echo "secret $((6 * 7))"\r');
    await owner.waitForOutput('secret 42');
    key = viewKey(owner);
  });
  after(async () => {
    await owner?.close();
    await server?.stop();
  });

  test('without the token: no session starts and no output is sent, also for an id from the process list', async () => {
    const [id] = idsInProcessList(server);
    assert.match(id, /^[0-9a-f]{32}$/);
    const none = { Authorization: undefined };
    const starts = [
      [none, 401],
      [{ Authorization: 'Bearer not-the-token-at-all' }, 403],
      [{ Authorization: `Bearer ${key}` }, 403], // a viewer's key starts nothing
      [{ Authorization: `Basic ${Buffer.from(`x:${server.token}`).toString('base64')}` }, 403],
      // Where a browser would carry a secret to any port, none is taken.
      [{ ...none, Cookie: `qorvel_token=${server.token}` }, 401],
    ];
    for (const [headers, status] of starts)
      assert.equal(
        (await request(server, 'POST', '/sessions', { headers, body: '{}' })).status,
        status,
        JSON.stringify(headers),
      );
    assert.equal(
      (await request(server, 'POST', `/sessions?token=${server.token}`, { headers: none })).status,
      401,
    );

    const { token } = server;
    const other = await newSession(server);
    const live = [
      [`/s/${id}/live`, 'not json', 4401],
      [`/s/${id}/live`, '{"t":"ack"}', 4401],
      [`/s/${id}/live`, { token: 'not-the-token-at-all' }, 4403],
      [`/s/${id}/live`, { token: 42 }, 4401],
      // A viewer's key opens the view, never the owner's connection.
      [`/s/${id}/live`, { key }, 4403],
      [`/v/${id}/live`, { key: 'not-the-key-at-all' }, 4403],
      [`/v/${other}/live`, { key }, 4403], // nor another session's view
      [`/v/${id}/live`, { key: token.slice(0, -1) }, 4403],
    ];
    for (const [path, auth, code] of live)
      assert.deepEqual(
        await liveRefusal(server, path, auth),
        { code, told: false },
        `${path} ${JSON.stringify(auth)}`,
      );
    // Silence is refused too, after a few seconds.
    const silentAt = Date.now();
    assert.deepEqual(await liveRefusal(server, `/s/${id}/live`, null), { code: 4401, told: false });
    assert.ok(
      Date.now() - silentAt < 9000,
      `a silent connection was held ${Date.now() - silentAt} ms`,
    );
    assert.deepEqual(idsInProcessList(server).sort(), [id, other].sort());
  });

  test('the page and its files hold no secret: anyone gets them, and no answer sets a cookie', async () => {
    const [id] = idsInProcessList(server);
    for (const path of ['/', `/s/${id}`, `/v/${id}`, '/assets/terminal.js', '/assets/xterm.js']) {
      const res = await request(server, 'GET', path, { headers: { Authorization: undefined } });
      assert.equal(res.status, 200, path);
      assert.ok(!res.body.includes(server.token) && !res.body.includes(key), path);
      assert.doesNotMatch(res.body.toString(), /secret 42/);
      assert.equal(res.headers['set-cookie'], undefined, path);
      // No other page may frame it.
      assert.match(res.headers['content-security-policy'], /frame-ancestors 'none'/);
    }
    for (const [method, path] of [
      ['POST', '/sessions'],
      ['GET', '/nothing'],
    ])
      assert.equal(
        (await request(server, method, path, { body: '{}' })).headers['set-cookie'],
        undefined,
      );
    // The read-only link carries its key where a browser sends it nowhere.
    assert.match(owner.message('hello').share, /^\/v\/[0-9a-f]{32}#key=[\w-]+$/);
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
    assert.equal((await request(server, 'GET', '/')).status, 200);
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
      ['PUT', '/sessions', 405],
      ['POST', '/', 405],
      ['POST', `/s/${id}`, 405],
      ['POST', '/assets/terminal.js', 405],
    ];
    for (const [method, path, status] of cases)
      assert.equal((await request(server, method, path)).status, status, `${method} ${path}`);
    assert.equal(await liveStatus(server, `/s/${'0'.repeat(32)}/live`), 101);
  });

  test('a session starts only for a JSON object of a size from 1x1 to 1000x1000', async () => {
    const running = idsInProcessList(server).length;
    for (const body of [
      'not json',
      '[]',
      '[80, 24]',
      '123',
      '"x"',
      'true',
      'null',
      '{"cols": 80, "rows": 24, "colour": "green"}',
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
    assert.equal(idsInProcessList(server).length, running);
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
    assert.match(own.stdout, /open http:\/\/127\.0\.0\.1:\d+\/#token=[\w-]{32,}\n/);
    const startWith = (authorization) =>
      request(own, 'POST', '/sessions', { body: '{}', headers: { Authorization: authorization } });
    assert.equal((await startWith(server.authorization)).status, 403);
    assert.equal((await startWith(own.authorization)).status, 201);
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
    const viewer = new LiveClient(server, `/v/${id}/live`, { auth: { key: viewKey(owner) } });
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

  test('the end reaches the page within a second of the exit, after the last output; the log says the application exited', async (t) => {
    const id = await newSession(server);
    const owner = await attach(server, id);
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    owner.type('echo bye; exit 3\r');
    await owner.waitForOutput('bye\n');
    const exitedAt = Date.now();
    await owner.waitFor('the end', (c) => c.message('end'), 5000);
    const waited = Date.now() - exitedAt;
    assert.ok(waited < 1000, `the end came ${waited} ms after the exit`);
    assert.equal(owner.messages.at(-1).t, 'end');
    // qorvel itself ends by SIGTERM after its grace pause, whatever the
    // application did; that is not how the session ended.
    const line = await waitFor(
      'the end in the log',
      () => new RegExp(`session ${id} ended.*`).exec(server.stdout)?.[0],
      15000,
      100,
    );
    assert.equal(line, `session ${id} ended: the application exited`);
  });

  // A flood of lines that leave nothing of themselves once scrolled out
  // (`yes`) is passed over; one that moves the cursor about is skipped, with a
  // marker; so is any flood on a page whose scroll margins are set.
  for (const [name, command, ack, kind] of [
    ['lines of text', 'yes', '{"t":"ack"}', 'pass'],
    ['lines that move the cursor', 'yes "$(printf \'\\033[A\')x"', '{"t":"ack"}', 'skip'],
    ['lines of text, with margins set', 'yes', '{"t":"ack","margins":true}', 'skip'],
  ])
    test(`a flood of ${name} is ${kind === 'pass' ? 'passed over' : 'skipped'} for a slow page, and Ctrl-C brings the prompt back`, async (t) => {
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
      const acker = setInterval(() => pending.shift() && slow.ws.send(ack), 20);
      t.after(() => clearInterval(acker));
      await slow.opened;
      slow.type(`${command}\r`);
      await slow.waitFor(`a ${kind}`, (c) => c.message(kind), 20000);
      slow.type('\x03');
      await waitFor(
        'the prompt after the flood',
        () => /\^C\n?(\x1b\[\?2004h)?web\$ $/.test(output.slice(-40)),
        10000,
      );
      const over = (type) =>
        slow.messages.filter((m) => m.t === type).reduce((sum, m) => sum + m.bytes, 0);
      if (kind === 'pass') {
        // Passed over for the most part; on a loaded machine `yes` can outrun
        // even the passing over, and what is then more than the bound behind
        // is skipped as well.
        assert.ok(over('pass') > 0, 'nothing was passed over');
        const both = over('pass') + over('skip');
        assert.ok(both > output.length, `passed and skipped ${both} bytes, sent ${output.length}`);
      } else {
        assert.ok(
          over(kind) > output.length,
          `${kind}: ${over(kind)} bytes, sent ${output.length}`,
        );
        assert.equal(over('pass'), 0);
      }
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
});

describe('no message on a live connection ends the server', { timeout: 60000 }, () => {
  // Text that is no message of a known kind, or a known kind with fields of the
  // wrong types: each is ignored, from the owner and from a viewer.
  const BAD = [
    'null',
    '[]',
    '[{"t":"ack"}]',
    '123',
    '-1e999',
    '"x"',
    '""',
    'true',
    '{}',
    '{"t":null}',
    '{"t":42}',
    '{"t":["ack"]}',
    '{"t":{"t":"ack"}}',
    '{"t":"nope"}',
    '{"t":"hello","screen":null}',
    '{"t":"__proto__"}',
    '{"t":"constructor"}',
    '{"t":"toString"}',
    '{"__proto__":{"t":"ack"}}',
    '{"t":"size"}',
    '{"t":"size","cols":"80","rows":"24"}',
    '{"t":"size","cols":null,"rows":[]}',
    '{"t":"size","cols":1e308,"rows":-5}',
    '{"t":"size","cols":{"valueOf":7},"rows":24}',
    '{"t":"auth","token":null}',
    '{"t":"ack","extra":[1,2,3]}',
    'not json',
    '{"t":',
    '\u0000',
    `{"t":"${'a'.repeat(60000)}"}`,
  ];

  test('a table of bad messages, from the owner, a viewer and before any secret', async (t) => {
    const server = await startServer();
    t.after(() => server.stop());
    const id = await newSession(server);
    const owner = await attach(server, id);
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    const viewer = new LiveClient(server, `/v/${id}/live`, { auth: { key: viewKey(owner) } });
    t.after(() => viewer.close());
    await viewer.waitFor("the viewer's hello", (c) => c.message('hello'));

    for (const client of [owner, viewer]) for (const text of BAD) client.ws.send(text);
    // A viewer's keys, valid or not as UTF-8, and its sizes.
    viewer.type('echo typed by the viewer\r');
    viewer.ws.send(Buffer.from([0xff, 0x00, 0x80]), { binary: true });
    viewer.send({ t: 'size', cols: 20, rows: 5 });
    owner.type('echo "still $((6 * 7))"; stty size\r');
    await owner.waitForOutput(promptAfter('still 42\\n24 80'));
    await viewer.waitForOutput('still 42');

    // As the first message they show no secret: the connection closes, only it.
    for (const text of [...BAD, '{"t":"ack"}', '{"t":"size","cols":80,"rows":24}']) {
      const stranger = new LiveClient(server, `/s/${id}/live`, { auth: text });
      assert.equal(await stranger.closed, 4401, text.slice(0, 40));
      assert.equal(stranger.messages.length + stranger.output.length, 0);
    }
    // Over the size limit, a frame that is not UTF-8, binary first: closed too.
    const huge = new LiveClient(server, `/v/${id}/live`, { auth: 'x'.repeat(70 * 1024) });
    assert.equal(await huge.closed, 1009);
    const binaryFirst = new LiveClient(server, `/s/${id}/live`, { auth: null });
    await binaryFirst.opened;
    binaryFirst.type(`{"t":"auth","token":"${server.token}"}`);
    assert.equal(await binaryFirst.closed, 4401);
    const broken = new LiveClient(server, `/s/${id}/live`, { auth: null });
    await broken.opened;
    broken.ws._socket.write(Buffer.from([0x81, 0x81, 0, 0, 0, 0, 0xff])); // masked text 0xff
    assert.equal(await broken.closed, 1007);

    owner.type('echo "served $((6 * 7))"\r');
    await owner.waitForOutput(promptAfter('served 42'));
    assert.equal(server.proc.exitCode, null);
    assert.equal(owner.message('end'), undefined);
    const fresh = await attach(server, await newSession(server));
    t.after(() => fresh.close());
    await fresh.waitForOutput('web$ ');
  });
});

// Resident memory of a process, in bytes.
function rssBytes(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}

describe('pages that acknowledge without reading', { timeout: 90000 }, () => {
  const MIB = 1024 * 1024;

  test('hold no more than the window in the server, however long they do it', async (t) => {
    const server = await startServer();
    t.after(() => server.stop());
    const id = await newSession(server);
    const owner = await attach(server, id);
    await owner.waitForOutput('web$ ');
    // About 10 MB/s of output, far more than a page that does not read takes.
    owner.type('while :; do yes | head -c 1048576; sleep 0.1; done\r');
    const viewers = [];
    for (let i = 0; i < 4; i++) {
      const viewer = new LiveClient(server, `/v/${id}/live`, { auth: { key: viewKey(owner) } });
      t.after(() => viewer.close());
      await viewer.waitFor("the viewer's hello", (c) => c.message('hello'));
      // From now on it reads nothing, and counts what it gets without acknowledging.
      viewer.ws._socket.pause();
      viewer.ws.removeAllListeners('message');
      viewer.received = 0;
      viewer.ws.on('message', (data, isBinary) => {
        if (isBinary) viewer.received += data.length;
      });
      viewers.push(viewer);
    }
    await owner.close(); // the owner's page would take everything: leave it to the viewers
    const acks = setInterval(() => {
      for (const viewer of viewers) for (let i = 0; i < 50; i++) viewer.ws.send('{"t":"ack"}');
    }, 10);
    t.after(() => clearInterval(acks));
    const before = rssBytes(server.proc.pid);
    let grown = 0;
    for (const endAt = Date.now() + 8000; Date.now() < endAt && grown < 150 * MIB; ) {
      await sleep(200);
      grown = Math.max(grown, rssBytes(server.proc.pid) - before);
    }
    clearInterval(acks);
    t.diagnostic(`grew ${(grown / MIB).toFixed(1)} MiB`);
    assert.ok(grown < 150 * MIB, `the server grew by ${(grown / MIB).toFixed(0)} MiB`);
    // What waited for one of them: the window in the server and what the
    // kernel's socket buffers hold; then, without acknowledgements, nothing.
    const [first] = viewers;
    first.ws._socket.resume();
    let last = -1;
    await waitFor(
      'the queued output to stop',
      async () => {
        const done = first.received === last || first.received > 256 * MIB;
        last = first.received;
        return done;
      },
      30000,
      1000,
    );
    t.diagnostic(`queued ${(first.received / MIB).toFixed(1)} MiB`);
    assert.ok(
      first.received < 64 * MIB,
      `${(first.received / MIB).toFixed(0)} MiB were queued for a page that did not read`,
    );
  });

  test(`a session takes ${MAX_VIEWERS} viewers, and the owner still gets in`, async (t) => {
    const server = await startServer();
    t.after(() => server.stop());
    const id = await newSession(server);
    const owner = await attach(server, id);
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    const auth = { key: viewKey(owner) };
    const viewers = [];
    for (let i = 0; i < MAX_VIEWERS; i++) {
      const viewer = new LiveClient(server, `/v/${id}/live`, { auth });
      t.after(() => viewer.close());
      await viewer.waitFor("the viewer's hello", (c) => c.message('hello'));
      viewers.push(viewer);
    }
    const refused = new LiveClient(server, `/v/${id}/live`, { auth });
    t.after(() => refused.close());
    const closed = await Promise.race([refused.closed, sleep(10000).then(() => 'still open')]);
    assert.equal(closed, 4429);
    const again = await attach(server, id);
    t.after(() => again.close());
    await again.waitFor('the hello', (c) => c.message('hello')?.viewers === MAX_VIEWERS);
    await viewers[0].close();
    const next = new LiveClient(server, `/v/${id}/live`, { auth });
    t.after(() => next.close());
    await next.waitFor("the viewer's hello", (c) => c.message('hello'));
  });
});

// Another local user with no secret, as many connections at once as it likes:
// `idle` that send nothing, `slow` that send an upgrade request a byte at a
// time, `silent` that finish an upgrade and then say nothing. Each one the
// server lets go is opened again a moment later.
class Intruder {
  constructor(server, { idle, slow, silent }) {
    this.server = server;
    this.running = true;
    this.sockets = new Set();
    const upgrade = [
      `GET /s/${'0'.repeat(32)}/live HTTP/1.1`,
      `Host: 127.0.0.1:${server.port}`,
      `Origin: ${server.url}`,
      'Upgrade: websocket',
      'Connection: Upgrade',
      'Sec-WebSocket-Version: 13',
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
      '',
      '',
    ].join('\r\n');
    // Headers that never end.
    const endless = `${upgrade.trimEnd()}\r\nX-Pad: ${'a'.repeat(4000)}`;
    const drip = (socket) => {
      let at = 0;
      socket.dripper = setInterval(() => socket.write(endless[at++ % endless.length]), 300);
    };
    for (let i = 0; i < idle; i++) this.keep(() => {});
    for (let i = 0; i < slow; i++) this.keep(drip);
    for (let i = 0; i < silent; i++) this.keep((socket) => socket.write(upgrade));
  }

  keep(onConnect) {
    if (!this.running) return;
    const socket = net.connect(this.server.port, '127.0.0.1');
    this.sockets.add(socket);
    socket.on('connect', () => onConnect(socket));
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(socket.dripper);
      this.sockets.delete(socket);
      setTimeout(() => this.keep(onConnect), 200);
    });
  }

  stop() {
    this.running = false;
    for (const socket of this.sockets) socket.destroy();
  }
}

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

  test("another user's connections without a secret end no session, and a start meanwhile gets 201 or 503", async (t) => {
    // Few descriptors, so that the connections below are more than it has.
    const server = await startServer(['--max-sessions', '4', ...SHELL], { nofile: 256 });
    t.after(() => server.stop());
    const id = await newSession(server);
    const page = await attach(server, id);
    await page.waitForOutput('web$ ');
    const intruder = new Intruder(server, { idle: 500, slow: 30, silent: 30 });
    t.after(() => intruder.stop());
    const starts = [];
    // Past the session's ten-second idle limit.
    for (const endAt = Date.now() + 15000; Date.now() < endAt; ) {
      await sleep(1500);
      starts.push(
        await request(server, 'POST', '/sessions', { body: '{}', timeoutMs: 10000 }).then(
          (res) => res.status,
          (err) => err.code || err.message,
        ),
      );
    }
    intruder.stop();
    t.diagnostic(JSON.stringify(starts));
    // A session whose keep-alive failed would end after its grace pause.
    await sleep(6000);
    page.type('echo "alive $((6 * 7))"\r');
    await page.waitForOutput(promptAfter('alive 42'));
    assert.equal(page.message('end'), undefined);
    assert.doesNotMatch(server.stdout, new RegExp(`session ${id} ended|fetch failed`));
    assert.match(server.stdout, /connections without a token or key: the oldest are let go/);
    const statuses = starts.filter((status) => typeof status === 'number');
    assert.ok(
      statuses.length > 0 && statuses.every((status) => status === 201 || status === 503),
      JSON.stringify(starts),
    );
    // A start that was not made left nothing behind.
    assert.equal(fs.readdirSync(server.sessionsRoot).length, idsInProcessList(server).length);
  });

  test('--linger 0 keeps a session while its page is attached and ends it once the page left', async (t) => {
    const server = await startServer(['--linger', '0', ...SHELL]);
    t.after(() => server.stop());
    const id = await newSession(server);
    const lonely = await newSession(server); // no page ever comes
    const page = await attach(server, id);
    await page.waitForOutput('web$ ');
    await sleep(7000); // a session ended at its start would be gone by now
    page.type('echo alive\r');
    await page.waitForOutput(promptAfter('alive'));
    assert.doesNotMatch(server.stdout, new RegExp(`session ${id} ended`));
    await page.close();
    const leftAt = Date.now();
    await waitFor(
      'the session to end',
      () => server.stdout.includes(`session ${id} ended`),
      15000,
      100,
    );
    const waited = Date.now() - leftAt;
    assert.ok(waited < 9000, `ended ${waited} ms after the page left`); // its grace pause
    assert.match(server.stdout, new RegExp(`session ${id} ended: no page for 0 s`));
    // A session no page came to waits a while for one, then ends.
    await waitFor(
      'the lonely session to end',
      () => server.stdout.includes(`session ${lonely} ended`),
      20000,
      100,
    );
    assert.match(server.stdout, new RegExp(`session ${lonely} ended: no page for 10 s`));
    await assertNothingLeft(server);
  });

  test("the application starts in the user's directory, and what the user saves stays after the end", async (t) => {
    const server = await startServer();
    t.after(() => server.stop());
    const id = await newSession(server);
    const page = await attach(server, id);
    await page.waitForOutput('web$ ');
    page.type('pwd; ls -A | wc -l; echo my work > notes.txt; exit\r');
    await page.waitForOutput(`${server.cwd}\n0\n`);
    await waitFor(
      'the session to end',
      () => server.stdout.includes(`session ${id} ended`),
      15000,
      100,
    );
    await assertNothingLeft(server);
    assert.equal(fs.readFileSync(path.join(server.cwd, 'notes.txt'), 'utf8'), 'my work\n');

    // --cwd names another directory; the server's own is not used then.
    const elsewhere = path.join(server.tmp, 'elsewhere');
    fs.mkdirSync(elsewhere);
    const own = await startServer(['--cwd', elsewhere, ...SHELL]);
    t.after(() => own.stop());
    const other = await attach(own, await newSession(own));
    await other.waitForOutput('web$ ');
    other.type('pwd\r');
    await other.waitForOutput(promptAfter(elsewhere));
    // Whatever someone put beside the session's own files is not removed either.
    const [dir] = own.sessionDirs();
    fs.writeFileSync(path.join(dir, 'mine.txt'), 'kept\n');
    other.type('exit\r');
    await waitFor(
      'the kept directory in the log',
      () => own.stdout.includes(`kept ${dir}`),
      15000,
      100,
    );
    assert.deepEqual(fs.readdirSync(dir), ['mine.txt']);
  });

  // The grace pause of qorvel is five seconds; the hang-up ends a shell at once.
  for (const [name, setup, late] of [
    ['a shell and its job', 'sleep 1000 & echo job $!', false],
    ['a shell that ignores the hang-up', "trap '' HUP; echo job none", true],
  ])
    test(`ending ${name} from the list: the end reaches the page ${late ? 'after the grace pause' : 'at once'}, and nothing is left`, async (t) => {
      const server = await startServer();
      t.after(() => server.stop());
      const id = await newSession(server);
      const page = await attach(server, id);
      await page.waitForOutput('web$ ');
      page.type(`${setup}\r`);
      await page.waitFor('the job', (c) => /job (\d+|none)\n/.test(c.seen));
      const askedAt = Date.now();
      const ended = await request(server, 'DELETE', `/sessions/${id}`);
      assert.equal(ended.status, 204);
      await page.waitFor('the end', (c) => c.message('end'), 15000);
      const waited = Date.now() - askedAt;
      if (late) assert.ok(waited > 3000, `ended ${waited} ms after the DELETE`);
      else assert.ok(waited < 3000, `ended ${waited} ms after the DELETE`);
      await waitFor(
        'the end in the log',
        () => server.stdout.includes(`session ${id} ended: ended from the list`),
        15000,
        100,
      );
      await assertNothingLeft(server); // the job too: it carries the server's mark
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
    // The log says so once the clean-up is done, which may be a moment later.
    await waitFor(
      'the end in the log',
      () => /ended: qorvel was ended by SIGKILL/.test(server.stdout),
      5000,
    );
  });

  test('a start that fails is answered 503 with the reason, and leaves nothing', async (t) => {
    const fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-test-'));
    t.after(() => fs.rmSync(fixtures, { recursive: true, force: true }));
    const cases = [
      ['echo "failed - no pseudo-terminal today" >&2; exit 1', /no pseudo-terminal today/],
      ['exec sleep 30', /not ready within/], // never ready: ended
    ];
    for (const [index, [script, reason]] of cases.entries()) {
      const fake = path.join(fixtures, `qorvel-${index}`);
      fs.writeFileSync(fake, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
      const server = await startServer(['--qorvel', fake, ...SHELL]);
      t.after(() => server.stop());
      const res = await request(server, 'POST', '/sessions', { body: '{}' });
      assert.equal(res.status, 503, script);
      assert.match(res.body.toString(), reason);
      assert.deepEqual(fs.readdirSync(server.sessionsRoot), []);
      assert.equal((await request(server, 'GET', '/')).status, 200);
    }
  });

  test('the sessions keep the idle limit the keep-alive is made for, whatever the environment says', async (t) => {
    const server = await startServer(SHELL, { env: { PS1: 'web$ ', QORVEL_IDLE_LIMIT: '2' } });
    t.after(() => server.stop());
    const id = await newSession(server);
    const page = await attach(server, id);
    await page.waitForOutput('web$ ');
    // Past the inherited limit, the keep-alive's gap and the grace pause.
    await sleep(10000);
    page.type('echo alive\r');
    await page.waitForOutput(promptAfter('alive'));
    assert.doesNotMatch(server.stdout, new RegExp(`session ${id} ended`));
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
      [['--cwd', '/nonexistent/dir'], /--cwd/],
      [['--cwd', __filename], /--cwd/],
      [['--', '/nonexistent/app'], /cannot run "\/nonexistent\/app": no such program/],
      [['--listen', 'localhost'], /--listen needs ADDR:PORT/],
      [['--listen', '999.1.1.1:80'], /--listen needs ADDR:PORT/],
      [['--listen', '/tmp/qorvel-web-test.sock'], /needs --allowed-origin/],
      [['--socket-mode', '660'], /--socket-mode is only for --listen on a Unix socket/],
      [['--socket-mode', '666'], /--socket-mode needs 600 or 660/],
      [['--base-path', 'term'], /--base-path needs a path that begins and ends with \//],
      [['--base-path', '/te rm/'], /--base-path/],
      [['--allowed-origin', 'term.example.org'], /--allowed-origin needs an origin/],
      [['--auth-header', 'X-Remote-User'], /--auth-header needs --trusted-proxy/],
      [['--trusted-proxy', '10.0.0.1'], /--trusted-proxy is only for --auth-header/],
      [['--auth-header', 'X-U', '--trusted-proxy', '10.0.0.1/33'], /--trusted-proxy needs/],
      [['--auth-header', 'X-U', '--trusted-proxy', 'proxy.example'], /--trusted-proxy needs/],
      [['--auth-header', 'X U'], /--auth-header needs a header name/],
      [['--auth-header', 'X-U', '--token', 'a'.repeat(20)], /exclude each other/],
      [['--server-id', 'sessions'], /one of the server's own paths/],
      [['--server-id', 'A/b'], /--server-id needs/],
      [['--buf-limit', '12'], /--buf-limit: bad transcript limit/],
      [[], /open-file limit 100 is too low for --max-sessions 16: it needs \d+/, 0, {}, 100],
      [[], /cannot listen on 127\.0\.0\.1:\d+/, busy.address().port],
    ];
    for (const [args, message, port = 0, env = {}, nofile] of cases) {
      const server = new ServerProcess(args, { port, token: null, env, nofile });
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
