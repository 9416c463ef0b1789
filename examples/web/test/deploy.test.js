'use strict';
// The server as a host deploys it, met as the proxy in front of it, its users
// and another local user would meet it: a Unix socket that nobody else can
// reach or replace, a base path and a server id in every path, the accepted
// names of a proxy, and the proxy's header naming the user, believed only from
// the proxy, with each user kept to their own sessions.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  ServerProcess,
  assertNothingLeft,
  request,
  newSession,
  LiveClient,
  attach,
  waitFor,
  SHELL,
  SHELL_ENV,
} = require('./helpers');

const ORIGIN = 'https://term.test:8443';
const PROXY = ['--auth-header', 'X-Remote-User'];
const as = (user) => ({ 'X-Remote-User': user });
const promptAfter = (line) => new RegExp(`${line}\\n(\\x1b\\[\\?2004h)?web\\$ $`);

function scratchDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function startOn(args, options = {}) {
  return new ServerProcess([...args, ...SHELL], { env: SHELL_ENV, ...options }).listening();
}

// Whether another user (nobody) can connect to the socket: its errno, or 'connected'.
function connectAsNobody(socketPath) {
  const probe = `require('net').connect(${JSON.stringify(socketPath)})
    .on('connect', () => { console.log('connected'); process.exit(0); })
    .on('error', (err) => { console.log(err.code); process.exit(0); });`;
  const ran = spawnSync(
    'setpriv',
    ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', probe],
    { encoding: 'utf8', timeout: 10000 },
  );
  return ran.stdout.trim() || ran.stderr.trim();
}

const modeOf = (file) => fs.statSync(file).mode & 0o777;

describe('a Unix socket for the proxy', { timeout: 90000 }, () => {
  test('is made 0600 (or 0660) in a directory nobody else can change, and goes with the server', async (t) => {
    const dir = scratchDir(t);
    const socket = path.join(dir, 'web.sock');
    const server = await startOn(['--listen', socket, '--allowed-origin', ORIGIN], {
      origin: ORIGIN,
    });
    t.after(() => server.stop());
    assert.equal(modeOf(socket), 0o600);
    // The directory is open to all; the socket is not.
    fs.chmodSync(dir, 0o755);
    if (process.geteuid() === 0) assert.equal(connectAsNobody(socket), 'EACCES');
    const page = await request(server, 'GET', '/');
    assert.equal(page.status, 200);
    assert.match(page.body.toString(), /<base href="\/">/);
    const owner = await attach(server, await newSession(server));
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    await owner.close();
    await server.stop();
    assert.ok(!fs.existsSync(socket), 'the socket outlived its server');

    const shared = await startOn(
      ['--listen', socket, '--allowed-origin', ORIGIN, '--socket-mode', '660'],
      { origin: ORIGIN },
    );
    t.after(() => shared.stop());
    assert.equal(modeOf(socket), 0o660);
  });

  test('a socket left by a killed server is replaced; anything else there is refused', async (t) => {
    const dir = scratchDir(t);
    const socket = path.join(dir, 'web.sock');
    // A listener killed outright leaves its socket behind.
    const killed = spawn(process.execPath, [
      '-e',
      `require('net').createServer().listen(${JSON.stringify(socket)}, () => console.log('up'))`,
    ]);
    await new Promise((resolve) => killed.stdout.once('data', resolve));
    killed.kill('SIGKILL');
    await new Promise((resolve) => killed.once('exit', resolve));
    assert.ok(fs.existsSync(socket));
    const server = await startOn(['--listen', socket, '--allowed-origin', ORIGIN], {
      origin: ORIGIN,
    });
    t.after(() => server.stop());
    assert.equal((await request(server, 'GET', '/')).status, 200);

    const open = path.join(dir, 'open');
    fs.mkdirSync(open);
    fs.chmodSync(open, 0o777); // anyone could replace a socket here
    const file = path.join(dir, 'file');
    fs.writeFileSync(file, 'mine\n');
    const cases = [
      [socket, /a server listens there/],
      [file, /exists and is not a socket of this user/],
      [path.join(open, 'web.sock'), /others may write there/],
      [path.join(dir, 'missing', 'web.sock'), /cannot listen in .*missing: ENOENT/],
    ];
    for (const [at, message] of cases) {
      const refused = new ServerProcess(['--listen', at, '--allowed-origin', ORIGIN, ...SHELL], {
        token: null,
      });
      const { code } = await refused.exited;
      await refused.stop();
      assert.equal(code, 1, at);
      assert.deepEqual(refused.stderr.trim().split('\n').length, 1, refused.stderr);
      assert.match(refused.stderr, message);
    }
    assert.equal(fs.readFileSync(file, 'utf8'), 'mine\n');
  });
});

describe('a base path, a server id and the names of a proxy', { timeout: 90000 }, () => {
  let server;
  before(async () => {
    server = await startOn(
      ['--base-path', '/term/', '--server-id', 'a', '--allowed-origin', ORIGIN],
      {},
    );
  });
  after(() => server?.stop());

  test('every path lies under the base, a session’s under the server id too', async (t) => {
    const started = await newSession(server, { at: '/term/sessions', answer: true });
    assert.equal(started.path, `/term/a/s/${started.id}`);
    const owner = new LiveClient(server, `/term/a/s/${started.id}/live`);
    t.after(() => owner.close());
    await owner.waitForOutput('web$ ');
    assert.equal(owner.message('hello').share.split('#')[0], `/term/a/v/${started.id}`);
    const cases = [
      ['GET', '/term/', 200],
      ['GET', '/term/new', 200],
      ['GET', `/term/a/s/${started.id}`, 200],
      ['GET', `/term/a/v/${started.id}`, 200],
      ['GET', '/term/assets/terminal.js', 200],
      ['GET', '/', 404],
      ['GET', `/s/${started.id}`, 404],
      ['GET', `/term/s/${started.id}`, 404], // without the server's id
      ['GET', `/term/b/s/${started.id}`, 404], // another server's
      ['POST', '/sessions', 404],
      ['GET', '/term/sessions', 200],
    ];
    for (const [method, at, status] of cases)
      assert.equal((await request(server, method, at)).status, status, `${method} ${at}`);
    const page = (await request(server, 'GET', `/term/a/s/${started.id}`)).body.toString();
    assert.match(page, /<base href="\/term\/">/);
    assert.match(page, /<meta name="qorvel-gate" content="token">/);
    const stray = new LiveClient(server, `/term/s/${started.id}/live`);
    assert.equal((await stray.opened).status, 404);
    const listed = JSON.parse((await request(server, 'GET', '/term/sessions')).body);
    assert.deepEqual(
      listed.sessions.map((s) => [s.id, s.path, s.cols, s.rows, s.viewers]),
      [[started.id, `/term/a/s/${started.id}`, 80, 24, 0]],
    );
  });

  test('the allowed origin is accepted as Origin and its host as Host; nothing else is', async () => {
    const cases = [
      [{ Host: 'term.test:8443', Origin: ORIGIN }, 200],
      [{ Host: 'term.test:8443' }, 200],
      [{ Host: `127.0.0.1:${server.port}`, Origin: ORIGIN }, 200],
      [{ Host: 'term.test:8443', Origin: 'http://term.test:8443' }, 403],
      [{ Host: 'term.test', Origin: ORIGIN }, 403],
      [{ Host: 'evil.test:8443', Origin: ORIGIN }, 403],
      [{ Host: 'term.test:8443', Origin: 'https://evil.test:8443' }, 403],
    ];
    for (const [headers, status] of cases)
      assert.equal(
        (await request(server, 'GET', '/term/', { headers })).status,
        status,
        JSON.stringify(headers),
      );
  });
});

describe("the proxy's header names the user", { timeout: 120000 }, () => {
  let server;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-test-'));
    server = await startOn(
      [
        '--listen',
        path.join(dir, 'web.sock'),
        '--allowed-origin',
        ORIGIN,
        '--base-path',
        '/term/',
        '--max-user-sessions',
        '2',
        ...PROXY,
      ],
      { origin: ORIGIN, token: null, headers: as('alice') },
    );
  });
  after(async () => {
    await server?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a request that names no acceptable user gets nothing, and a change needs an Origin', async () => {
    const cases = [
      [{ 'X-Remote-User': undefined }, 401],
      [{ 'X-Remote-User': ['alice', 'bob'] }, 403], // sent twice
      [{ 'X-Remote-User': 'alice, bob' }, 403],
      [{ 'X-Remote-User': 'al ice' }, 403],
      [{ 'X-Remote-User': '-rf' }, 403],
      [{ 'X-Remote-User': 'a'.repeat(129) }, 403],
      [{ 'X-Remote-User': 'alice\u00e9' }, 403],
    ];
    for (const [headers, status] of cases)
      for (const at of ['/term/', '/term/assets/terminal.js', '/term/sessions'])
        assert.equal(
          (await request(server, 'GET', at, { headers })).status,
          status,
          `${at} ${JSON.stringify(headers)}`,
        );
    const list = await request(server, 'GET', '/term/');
    assert.match(list.body.toString(), /sessions\.js/);
    assert.match(list.body.toString(), /<meta name="qorvel-gate" content="proxy">/);
    // The browser sends the proxy's credentials by itself: a change must come
    // from a page of this server, which says so.
    assert.equal((await request(server, 'POST', '/term/sessions', { body: '{}' })).status, 403);
    const foreign = { Origin: 'https://evil.test' };
    assert.equal(
      (await request(server, 'POST', '/term/sessions', { body: '{}', headers: foreign })).status,
      403,
    );
  });

  test('each user has their own sessions: no other user lists, ends, watches or types into them', async (t) => {
    const mine = await newSession(server, { at: '/term/sessions', answer: true });
    assert.equal(mine.path, `/term/s/${mine.id}`);
    const alice = new LiveClient(server, `/term/s/${mine.id}/live`);
    t.after(() => alice.close());
    await alice.waitForOutput('web$ ');
    alice.type('echo "[$QORVEL_WEB_USER]"\r');
    await alice.waitForOutput(promptAfter('\\[alice\\]'));
    const key = new URLSearchParams(alice.message('hello').share.split('#')[1]).get('key');

    const bob = as('bob');
    const theirs = await newSession(server, { at: '/term/sessions', headers: bob });
    const list = async (headers) =>
      JSON.parse((await request(server, 'GET', '/term/sessions', { headers })).body);
    assert.deepEqual(
      (await list(as('alice'))).sessions.map((s) => s.id),
      [mine.id],
    );
    assert.deepEqual((await list(bob)).user, 'bob');
    assert.deepEqual(
      (await list(bob)).sessions.map((s) => s.id),
      [theirs],
    );
    // Bob, with alice's id, her read-only key, or her key on his own session.
    const deleted = await request(server, 'DELETE', `/term/sessions/${mine.id}`, {
      headers: { ...bob, Origin: ORIGIN },
    });
    assert.equal(deleted.status, 404);
    const recording = await request(server, 'GET', `/term/sessions/${mine.id}/recording`, {
      headers: bob,
    });
    assert.equal(recording.status, 404);
    for (const [at, auth] of [
      [`/term/s/${mine.id}/live`, { token: null }],
      [`/term/v/${mine.id}/live`, { key }],
      [`/term/s/${mine.id}/live`, { key }],
    ]) {
      const intruder = new LiveClient(server, at, { headers: bob, auth });
      assert.equal((await intruder.opened).status, 101);
      assert.equal(await intruder.closed, 4404, at);
      assert.equal(intruder.messages.length + intruder.output.length, 0);
    }
    // A forged user next to the proxy's is refused outright, on the upgrade.
    const doubled = new LiveClient(server, `/term/s/${mine.id}/live`, {
      headers: { 'X-Remote-User': ['bob', 'alice'] },
    });
    assert.equal((await doubled.opened).status, 403);
    alice.type('echo "still $((6 * 7))"\r');
    await alice.waitForOutput(promptAfter('still 42'));
    assert.doesNotMatch(alice.seen, /bob/);
    // Alice's own read-only view opens.
    const view = new LiveClient(server, `/term/v/${mine.id}/live`, { auth: { key } });
    t.after(() => view.close());
    await view.waitForOutput('still 42');

    // Two sessions each at most: alice's third start is refused, bob's second is not.
    await newSession(server, { at: '/term/sessions' });
    const third = await request(server, 'POST', '/term/sessions', {
      body: '{}',
      headers: { Origin: ORIGIN },
    });
    assert.equal(third.status, 503);
    await newSession(server, { at: '/term/sessions', headers: bob });

    // Alice ends hers from the list.
    const ended = await request(server, 'DELETE', `/term/sessions/${mine.id}`, {
      headers: { Origin: ORIGIN },
    });
    assert.equal(ended.status, 204);
    await alice.waitFor('the end', (c) => c.message('end'), 15000);
    await waitFor(
      'the end in the log',
      () => server.stdout.includes(`session ${mine.id} ended: ended from the list`),
      15000,
    );
    assert.match(server.stdout, new RegExp(`session ${mine.id} started for alice`));
  });
});

describe('the header from anywhere but the trusted proxy', { timeout: 60000 }, () => {
  test('is refused, whatever it says', async (t) => {
    const server = await startOn([...PROXY, '--trusted-proxy', '127.0.0.1'], {
      token: null,
      headers: as('alice'),
    });
    t.after(() => server.stop());
    assert.match(server.stdout, /the trusted proxy is a loopback address/);
    // Another address of the loopback network: not the proxy.
    const forged = await new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: '127.0.0.1',
          port: server.port,
          path: '/sessions',
          method: 'POST',
          localAddress: '127.0.0.2',
          headers: { Host: server.host, Origin: server.origin, ...as('alice') },
        },
        (res) => {
          res.resume();
          resolve(res.statusCode);
        },
      );
      req.on('error', reject);
      req.end('{}');
    });
    assert.equal(forged, 403);
    const page = await attach(server, await newSession(server));
    t.after(() => page.close());
    await page.waitForOutput('web$ ');
    await page.close();
    server.proc.kill('SIGTERM');
    await server.exited;
    await assertNothingLeft(server);
  });
});

describe('a server on a port with no proxy in front', { timeout: 30000 }, () => {
  test('ignores the header: the token is what gets in', async (t) => {
    const server = await startOn([]);
    t.after(() => server.stop());
    const res = await request(server, 'POST', '/sessions', {
      body: '{}',
      headers: { Authorization: undefined, ...as('alice') },
    });
    assert.equal(res.status, 401);
  });
});
