'use strict';
// What the tests share: a real server in a temporary directory of its own,
// bounded waits, and the check that a test left no process and no file behind.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const WEB = path.join(__dirname, '..');
const SERVER = path.join(WEB, 'server.js');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; throws after `timeoutMs`.
async function waitFor(what, probe, timeoutMs, stepMs = 50) {
  const giveUpAt = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > giveUpAt) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(stepMs);
  }
}

function qorvelArgs() {
  return process.env.QORVEL ? ['--qorvel', process.env.QORVEL] : [];
}

// A server process with its output collected line by line.
class ServerProcess {
  constructor(args, { port = 0, env = {} } = {}) {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-test-'));
    this.sessionsRoot = path.join(this.tmp, 'sessions');
    fs.mkdirSync(this.sessionsRoot);
    // Every process the server starts inherits this mark, so none can hide.
    this.mark = `QORVEL_WEB_TEST_MARK=${crypto.randomBytes(8).toString('hex')}`;
    const [markName, markValue] = this.mark.split('=');
    this.proc = spawn(process.execPath, [SERVER, '--port', String(port), ...qorvelArgs(), ...args], {
      env: { ...process.env, ...env, TMPDIR: this.sessionsRoot, [markName]: markValue },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stdout = '';
    this.stderr = '';
    this.proc.stdout.setEncoding('utf8').on('data', (text) => { this.stdout += text; });
    this.proc.stderr.setEncoding('utf8').on('data', (text) => { this.stderr += text; });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
  }

  async listening() {
    const match = await waitFor('the server to listen', () => {
      if (this.proc.exitCode !== null) throw new Error(`server ended: ${this.stderr}`);
      return /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(this.stdout);
    }, 10000);
    this.port = Number(match[1]);
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  // The private directories of the sessions that were started, from the log.
  sessionDirs() {
    return [...this.stdout.matchAll(/started: pid \d+ in (\S+)/g)].map((m) => m[1]);
  }

  sessionPids() {
    return [...this.stdout.matchAll(/started: pid (\d+)/g)].map((m) => Number(m[1]));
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

async function startServer(args = [], options = {}) {
  return new ServerProcess(args, options).listening();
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

// Waits until the server has no session process and no session file left.
async function assertNothingLeft(server, timeoutMs = 10000) {
  await waitFor('the sessions\' processes to end', () => leftoverPids(server.mark, [server.proc.pid]).length === 0, timeoutMs);
  await waitFor('the sessions\' files to go', () => fs.readdirSync(server.sessionsRoot).length === 0, timeoutMs);
}

// One HTTP request with a bounded time; resolves to {status, headers, body}.
function request(server, method, urlPath, { body, headers = {}, timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${server.url}${urlPath}`, { method, headers, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${urlPath} took more than ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(body);
  });
}

async function newSession(server) {
  const res = await request(server, 'POST', '/sessions');
  if (res.status !== 201) throw new Error(`starting a session: ${res.status} ${res.body}`);
  return JSON.parse(res.body).id;
}

function typeInto(server, id, text) {
  return request(server, 'POST', `/sessions/${id}/input`, {
    body: Buffer.from(text),
    headers: { 'Content-Type': 'application/octet-stream' },
  });
}

// Fetches until `wanted` (a string or a RegExp) shows in the joined output or
// the session ends.
async function fetchUntil(server, id, wanted, timeoutMs = 20000) {
  const giveUpAt = Date.now() + timeoutMs;
  let output = Buffer.alloc(0);
  while (Date.now() < giveUpAt) {
    const res = await request(server, 'GET', `/sessions/${id}/output`);
    if (res.status === 200) output = Buffer.concat([output, res.body]);
    if (wanted && (wanted instanceof RegExp ? wanted.test(output.toString()) : output.includes(wanted)))
      return { output, ended: false };
    if (res.status === 410) return { output, ended: true };
    if (res.status !== 200) throw new Error(`fetch answered ${res.status}: ${res.body}`);
  }
  throw new Error(`no "${wanted}" within ${timeoutMs} ms; got ${JSON.stringify(output.toString())}`);
}

module.exports = { startServer, ServerProcess, assertNothingLeft, leftoverPids, request, newSession, typeInto, fetchUntil, waitFor, sleep, WEB };
