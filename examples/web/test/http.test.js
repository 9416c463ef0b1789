'use strict';
// The server as a front-end author meets it over HTTP: the fetch and input
// endpoints, the guards in front of them, and every way a session can end.

const { test, describe, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { ServerProcess, startServer, assertNothingLeft, request, newSession, typeInto, fetchUntil, waitFor, sleep } = require('./helpers');

const SHELL = ['--', 'bash', '--norc', '--noprofile'];
const SHELL_ENV = { env: { PS1: 'web$ ' } };
// The prompt after a command's last line; the shell may switch bracketed paste
// back on just before it.
const promptAfter = (line) => new RegExp(line + /\n(\x1b\[\?2004h)?web\$ /.source);

describe('a shell session over HTTP', { timeout: 90000 }, () => {
  let server;
  let id;
  after(() => server && server.stop());

  test('starts, shows the prompt and runs what is typed', async () => {
    server = await startServer(SHELL, SHELL_ENV);
    id = await newSession(server);
    assert.match(id, /^[0-9a-f]{32}$/);
    await fetchUntil(server, id, 'web$ ');
    assert.equal((await typeInto(server, id, 'echo one; echo two\n')).status, 204);
    const { output } = await fetchUntil(server, id, promptAfter('two'));
    // No CR is added to the "\n" the shell writes.
    assert.match(output.toString(), /[\r\n]one\ntwo\n/);
  });

  test('a fetch without output waits about ten seconds, then answers empty', async () => {
    const startedAt = Date.now();
    const res = await request(server, 'GET', `/sessions/${id}/output`);
    const waited = Date.now() - startedAt;
    assert.equal(res.status, 200);
    assert.equal(res.body.length, 0);
    assert.ok(waited > 8000 && waited < 13000, `answered after ${waited} ms`);
  });

  test('refuses requests that are not for one of its sessions', async () => {
    const other = '0'.repeat(32);
    const cases = [
      ['GET', `/sessions/${other}/output`, 404],
      ['POST', `/sessions/${other}/input`, 404],
      ['GET', `/sessions/${id}/../../etc/passwd`, 404],
      ['GET', `/sessions/..%2F..%2Fetc/output`, 404],
      ['GET', `/sessions/${id.toUpperCase()}/output`, 404],
      ['GET', `/sessions/${id}x/output`, 404],
      ['GET', '/server.js', 404],
      ['GET', '/sessions', 405],
      ['POST', `/sessions/${id}/output`, 405],
      ['GET', `/sessions/${id}/input`, 405],
      ['POST', '/', 405],
    ];
    for (const [method, urlPath, status] of cases) {
      const res = await request(server, method, urlPath, { headers: { 'Content-Type': 'application/octet-stream' } });
      assert.equal(res.status, status, `${method} ${urlPath}`);
    }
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
    for (const [headers, status] of cases) {
      const res = await request(server, 'GET', '/', { headers });
      assert.equal(res.status, status, JSON.stringify(headers));
    }
    const res = await request(server, 'POST', '/sessions', { headers: { Origin: 'http://evil.example' } });
    assert.equal(res.status, 403);
  });

  test('limits input bodies and takes input as raw bytes only', async () => {
    const big = await request(server, 'POST', `/sessions/${id}/input`, {
      body: Buffer.alloc(16385, 'x'),
      headers: { 'Content-Type': 'application/octet-stream' },
    });
    assert.equal(big.status, 413);
    const text = await request(server, 'POST', `/sessions/${id}/input`, { body: 'echo no\n', headers: { 'Content-Type': 'text/plain' } });
    assert.equal(text.status, 415);
    assert.equal((await typeInto(server, id, 'echo still here\n')).status, 204);
    const { output } = await fetchUntil(server, id, promptAfter('still here'));
    assert.doesNotMatch(output.toString(), /xxxx|\nno\n/);
  });

  test('serves one fetch of a session at a time', async () => {
    const first = request(server, 'GET', `/sessions/${id}/output`);
    await sleep(200);
    const second = await request(server, 'GET', `/sessions/${id}/output`);
    assert.equal(second.status, 409);
    await typeInto(server, id, 'echo wake\n');
    assert.equal((await first).status, 200);
  });

  test('listens on 127.0.0.1 only', async () => {
    const refused = await new Promise((resolve) => {
      const socket = net.connect({ host: '127.0.0.2', port: server.port, timeout: 3000 });
      socket.once('connect', () => { socket.destroy(); resolve(false); });
      socket.once('error', () => resolve(true));
      socket.once('timeout', () => { socket.destroy(); resolve(true); });
    });
    assert.ok(refused, 'a connection to 127.0.0.2 was accepted');
  });

  test('ends the session on exit: the tail, then "ended", and nothing left', async () => {
    await typeInto(server, id, 'exit\n');
    const startedAt = Date.now();
    const { output, ended } = await fetchUntil(server, id, null, 20000);
    assert.ok(ended);
    assert.match(output.toString(), /exit\n/);
    const waited = Date.now() - startedAt;
    assert.ok(waited > 3000 && waited < 12000, `ended after ${waited} ms, not about five seconds`);
    const again = await request(server, 'GET', `/sessions/${id}/output`, { timeoutMs: 2000 });
    assert.equal(again.status, 410);
    assert.equal((await typeInto(server, id, 'echo late\n')).status, 410);
    await assertNothingLeft(server);
    for (const dir of server.sessionDirs()) assert.ok(!fs.existsSync(dir), `${dir} is left`);
  });
});

describe('sessions that end by themselves', { timeout: 120000, concurrency: true }, () => {
  test('a short application delivers its whole output before the end', async (t) => {
    const server = await startServer(['--', 'sh', '-c', 'printf "one line\\n"']);
    t.after(() => server.stop());
    const id = await newSession(server);
    const { output, ended } = await fetchUntil(server, id, null, 20000);
    assert.ok(ended);
    assert.equal(output.toString(), 'one line\n');
    await assertNothingLeft(server);
  });

  test('an application that cannot run says why through its output', async (t) => {
    const server = await startServer(['--', '/nonexistent/app']);
    t.after(() => server.stop());
    const id = await newSession(server);
    const { output, ended } = await fetchUntil(server, id, null, 20000);
    assert.ok(ended);
    assert.match(output.toString(), /\/nonexistent\/app/);
    await assertNothingLeft(server);
  });

  test('a session nobody fetches ends after about ten seconds', async (t) => {
    const server = await startServer(SHELL, SHELL_ENV);
    t.after(() => server.stop());
    const id = await newSession(server);
    await fetchUntil(server, id, 'web$ ');
    const leftAt = Date.now();
    await waitFor('the session to end', () => server.stdout.includes(`session ${id} ended`), 30000, 100);
    const waited = Date.now() - leftAt;
    // Ten seconds without a fetch, then the five-second grace.
    assert.ok(waited > 10000 && waited < 25000, `ended after ${waited} ms`);
    assert.equal((await request(server, 'GET', `/sessions/${id}/output`, { timeoutMs: 2000 })).status, 410);
    await assertNothingLeft(server);
  });

  test('a session killed outright is reported ended and cleaned up', async (t) => {
    const server = await startServer(SHELL, SHELL_ENV);
    t.after(() => server.stop());
    const id = await newSession(server);
    await fetchUntil(server, id, 'web$ ');
    const pending = request(server, 'GET', `/sessions/${id}/output`, { timeoutMs: 5000 });
    await sleep(200);
    process.kill(server.sessionPids()[0], 'SIGKILL');
    const res = await pending;
    assert.ok(res.status === 410 || (res.status === 200 && res.body.length === 0), `fetch answered ${res.status}`);
    assert.equal((await request(server, 'GET', `/sessions/${id}/output`, { timeoutMs: 2000 })).status, 410);
    await assertNothingLeft(server);
  });

  test('ending the server ends its sessions and then the server, by its signal', async (t) => {
    const server = await startServer(SHELL, SHELL_ENV);
    t.after(() => server.stop());
    const ids = [await newSession(server), await newSession(server)];
    for (const id of ids) await fetchUntil(server, id, 'web$ ');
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
      [['--qorvel', '/nonexistent/qorvel'], /--qorvel/],
      [['--frobnicate'], /unknown option "--frobnicate"/],
      [[], /cannot listen on 127\.0\.0\.1:\d+/, busy.address().port],
    ];
    for (const [args, message, port] of cases) {
      const server = new ServerProcess(args, { port });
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
