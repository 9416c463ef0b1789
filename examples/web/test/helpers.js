'use strict';
// What the tests share: a real server in a temporary directory of its own,
// its token, a WebSocket client that speaks the page's protocol, bounded waits,
// and the check that a test left no process and no file behind.

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const WebSocket = require('ws');

const WEB = path.join(__dirname, '..');
const SERVER = path.join(WEB, 'server.js');
const SHELL = ['--', 'bash', '--norc', '--noprofile'];
const SHELL_ENV = { PS1: 'web$ ' };

// Polls `probe` until it returns a truthy value; throws after `timeoutMs`.
async function waitFor(what, probe, timeoutMs, stepMs = 50) {
  const giveUpAt = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > giveUpAt)
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(stepMs);
  }
}

// Whether the session program the tests run checks `variable` (a session
// program from before it would start with a bogus value and ignore it): the
// start is made to fail anyway, in a directory that does not exist.
function sessionProgramKnows(variable) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-probe-'));
  try {
    const ran = spawnSync(process.env.QORVEL, [path.join(scratch, 'missing', 'probe'), 'true'], {
      env: { ...process.env, [variable]: 'bogus' },
      stdio: ['ignore', 'ignore', 'pipe'],
      timeout: 10000,
    });
    return String(ran.stderr).includes(variable);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

function qorvelArgs() {
  return process.env.QORVEL ? ['--qorvel', process.env.QORVEL] : [];
}

// A server process with its output collected. It runs with a token of the
// test's own unless the arguments give one (or `token: null` asks for none),
// in `cwd` (default: its temporary directory's `home`), with `nofile` as its
// limit of open descriptors when given. `origin`: where a browser opens a
// server that listens on a Unix socket (its --allowed-origin); requests then
// carry its host. `headers`: what every request and live connection carries
// unless told otherwise (default: the owner's token).
class ServerProcess {
  constructor(
    args,
    {
      port = 0,
      env = {},
      token = crypto.randomBytes(16).toString('hex'),
      cwd,
      nofile,
      origin,
      headers,
    } = {},
  ) {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-test-'));
    this.sessionsRoot = path.join(this.tmp, 'sessions');
    fs.mkdirSync(this.sessionsRoot);
    this.cwd = cwd ?? path.join(this.tmp, 'home');
    fs.mkdirSync(this.cwd, { recursive: true });
    this.token = token;
    this.origin = origin;
    this.headers = headers;
    // Every process the server starts inherits this mark, so none can hide.
    this.mark = `QORVEL_WEB_TEST_MARK=${crypto.randomBytes(8).toString('hex')}`;
    const [markName, markValue] = this.mark.split('=');
    const tokenArgs = token ? ['--token', token] : [];
    const command = [
      process.execPath,
      SERVER,
      '--port',
      String(port),
      ...tokenArgs,
      ...qorvelArgs(),
      ...args,
    ];
    // prlimit runs the server in its own place (same pid) with the limit set.
    if (nofile) command.unshift('prlimit', `--nofile=${nofile}:${nofile}`, '--');
    this.proc = spawn(command[0], command.slice(1), {
      cwd: this.cwd,
      env: { ...process.env, ...env, TMPDIR: this.sessionsRoot, [markName]: markValue },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stdout = '';
    this.stderr = '';
    this.proc.stdout.setEncoding('utf8').on('data', (text) => {
      this.stdout += text;
    });
    this.proc.stderr.setEncoding('utf8').on('data', (text) => {
      this.stderr += text;
    });
    this.exited = new Promise((resolve) =>
      this.proc.once('exit', (code, signal) => resolve({ code, signal })),
    );
  }

  async listening() {
    const match = await waitFor(
      'the server to listen',
      () => {
        if (this.proc.exitCode !== null) throw new Error(`server ended: ${this.stderr}`);
        return /listening on (?:http:\/\/127\.0\.0\.1:(\d+)\/|unix:(\S+))/.exec(this.stdout);
      },
      10000,
    );
    if (match[2]) {
      this.socketPath = match[2];
      this.url = this.origin;
    } else {
      this.port = Number(match[1]);
      this.url = `http://127.0.0.1:${this.port}`;
    }
    this.origin ??= this.url;
    this.host = new URL(this.origin).host;
    this.token ||= /#token=(\S+)/.exec(this.stdout)?.[1] ?? null;
    return this;
  }

  // Where a request goes: {socketPath} or {host, port}.
  get target() {
    return this.socketPath
      ? { socketPath: this.socketPath }
      : { host: '127.0.0.1', port: this.port };
  }

  // What every request carries unless told otherwise.
  get defaultHeaders() {
    return this.headers ?? { Authorization: this.authorization };
  }

  // What a live connection's request carries (the token goes in its first message).
  get liveHeaders() {
    return this.headers ?? {};
  }

  // What the owner's page sends with a request.
  get authorization() {
    return `Bearer ${this.token}`;
  }

  // The private directories of the sessions' files, from the log (a proxy's user's too).
  sessionDirs() {
    return [...this.stdout.matchAll(/started(?: for \S+)?: pid \d+, files in (\S+),/g)].map(
      (m) => m[1],
    );
  }

  sessionPids() {
    return [...this.stdout.matchAll(/started(?: for \S+)?: pid (\d+)/g)].map((m) => Number(m[1]));
  }

  // Ends the server (its sessions take their five-second grace) and removes
  // the temporary directory. Safe to call twice.
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const killer = setTimeout(() => this.proc.kill('SIGKILL'), 20000);
      await this.exited;
      clearTimeout(killer);
    }
    for (const pid of leftoverPids(this.mark)) process.kill(pid, 'SIGKILL');
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

async function startServer(args = SHELL, options = {}) {
  return new ServerProcess(args, { env: SHELL_ENV, ...options }).listening();
}

// Pids of live processes whose environment carries `mark`.
function leftoverPids(mark, except = []) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || except.includes(Number(entry))) continue;
    try {
      const state = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (/^\d+ \(.*\) Z /.test(state)) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(mark)) pids.push(Number(entry));
    } catch {
      // The process ended while we looked.
    }
  }
  return pids;
}

// The session ids that the process list shows (qorvel's first argument) for
// this server's sessions: what any local user can read.
function idsInProcessList(server) {
  const ids = new Set();
  for (const pid of leftoverPids(server.mark, [server.proc.pid])) {
    try {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      // qorvel's first argument: the private directory and the id.
      const id = path.basename(argv[1] || '');
      if (path.basename(argv[0]) === 'qorvel' && /^[0-9a-f]{32}$/.test(id)) ids.add(id);
    } catch {
      // Ended meanwhile.
    }
  }
  return [...ids];
}

// Waits until the server has no session process and no session file left.
async function assertNothingLeft(server, timeoutMs = 10000) {
  await waitFor(
    "the sessions' processes to end",
    () => leftoverPids(server.mark, [server.proc.pid]).length === 0,
    timeoutMs,
  );
  await waitFor(
    "the sessions' files to go",
    () => fs.readdirSync(server.sessionsRoot).length === 0,
    timeoutMs,
  );
}

// One HTTP request with a bounded time; resolves to {status, headers, body}.
// It carries the owner's token as the page does unless `headers` says otherwise.
function request(server, method, urlPath, { body, headers = {}, timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const all = { Host: server.host, ...server.defaultHeaders, ...headers };
    for (const [name, value] of Object.entries(all)) if (value === undefined) delete all[name];
    const req = (server.https ? https : http).request(
      {
        ...server.target,
        path: urlPath,
        method,
        headers: all,
        timeout: timeoutMs,
      },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }),
        );
        res.on('error', reject);
      },
    );
    req.on('timeout', () =>
      req.destroy(new Error(`${method} ${urlPath} took more than ${timeoutMs} ms`)),
    );
    req.on('error', reject);
    req.end(body);
  });
}

// Starts a session as the owner's page does; returns its id (and, with
// `answer`, the whole answer).
async function newSession(
  server,
  { cols = 80, rows = 24, at = '/sessions', headers = {}, answer = false } = {},
) {
  const res = await request(server, 'POST', at, {
    body: JSON.stringify({ cols, rows }),
    headers: { 'Content-Type': 'application/json', Origin: server.origin, ...headers },
  });
  if (res.status !== 201) throw new Error(`starting a session: ${res.status} ${res.body}`);
  const started = JSON.parse(res.body);
  return answer ? started : started.id;
}

// A page's live connection without a browser: shows its secret in the first
// message as the page does (`auth`: {token} or {key}, the owner's token by
// default; a string is sent as it is; null sends nothing), then collects the
// output (acknowledged at once, as a page that draws instantly would) and the
// other messages.
class LiveClient {
  constructor(server, livePath, { headers = {}, auth = { token: server.token } } = {}) {
    this.output = '';
    this.messages = [];
    const all = { Origin: server.origin, ...server.liveHeaders, ...headers };
    for (const [name, value] of Object.entries(all)) if (value === undefined) delete all[name];
    let url = `ws://127.0.0.1:${server.port}${livePath}`;
    if (server.socketPath) url = `ws+unix://${server.socketPath}:${livePath}`;
    if (server.https) url = `wss://127.0.0.1:${server.port}${livePath}`;
    if (server.socketPath || server.https) all.Host ??= server.host;
    this.ws = new WebSocket(url, { headers: all, ...server.target });
    if (auth !== null)
      this.ws.once('open', () =>
        this.ws.send(typeof auth === 'string' ? auth : JSON.stringify({ t: 'auth', ...auth })),
      );
    this.ws.on('message', (data, isBinary) => {
      if (isBinary) {
        this.output += data.toString('latin1');
        this.ws.send('{"t":"ack"}');
      } else this.messages.push(JSON.parse(data.toString()));
    });
    // Either the connection opens or the server refuses the upgrade.
    this.opened = new Promise((resolve) => {
      this.ws.once('open', () => resolve({ status: 101 }));
      this.ws.once('unexpected-response', (req, res) => resolve({ status: res.statusCode }));
      this.ws.once('error', (err) => resolve({ status: 0, error: err }));
    });
    this.closed = new Promise((resolve) => this.ws.once('close', (code) => resolve(code)));
  }

  // The bytes of the hello's screen, then all output after it, as one text.
  get seen() {
    const hello = this.messages.find((m) => m.t === 'hello');
    return (hello ? hello.screen : '') + this.output;
  }

  message(type) {
    return this.messages.find((m) => m.t === type);
  }

  async waitFor(what, accept, timeoutMs = 15000) {
    return waitFor(
      `${what} (seen: ${JSON.stringify(this.seen.slice(-300))})`,
      () => accept(this),
      timeoutMs,
      20,
    );
  }

  async waitForOutput(wanted, timeoutMs) {
    return this.waitFor(
      String(wanted),
      (c) => (wanted instanceof RegExp ? wanted.test(c.seen) : c.seen.includes(wanted)),
      timeoutMs,
    );
  }

  type(text) {
    this.ws.send(Buffer.from(text), { binary: true });
  }

  send(message) {
    this.ws.send(JSON.stringify(message));
  }

  async close() {
    if (this.ws.readyState === WebSocket.CLOSED) return;
    this.ws.terminate();
    await this.closed;
  }
}

async function attach(server, id, options) {
  const client = new LiveClient(server, `/s/${id}/live`, options);
  const { status } = await client.opened;
  if (status !== 101) throw new Error(`attaching to ${id}: ${status}`);
  return client;
}

module.exports = {
  sessionProgramKnows,
  startServer,
  ServerProcess,
  assertNothingLeft,
  leftoverPids,
  idsInProcessList,
  request,
  newSession,
  LiveClient,
  attach,
  waitFor,
  sleep,
  WEB,
  SHELL,
  SHELL_ENV,
};
