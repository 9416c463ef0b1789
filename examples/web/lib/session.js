'use strict';
// One terminal session: a `qorvel <id> <application...>` child running in a
// private directory of its own, and the two operations a page needs on it.
//
// The session ends by itself: when the application exits, or when no fetch
// came for about ten seconds (the page went away). The child's 'exit' event is
// the authority on that; a fetch that meets no writer until its deadline is the
// fallback for a child that was killed outright and left its files behind.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const { fetchBatch, writeAll } = require('./fifo');

const FETCH_DEADLINE_MS = 12000; // the relay answers every fetch within ~10 s
const TYPE_DEADLINE_MS = 5000;
const START_DEADLINE_MS = 5000;
const START_POLL_MS = 10;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class SessionBusyError extends Error {}

class Session {
  constructor(id, dir, child) {
    this.id = id;
    this.dir = dir;
    this.child = child;
    this.outPath = path.join(dir, `${id}_out`);
    this.inPath = path.join(dir, `${id}_in`);
    this.ended = false;
    this.endReason = null;
    this.fetching = false;
    this.carry = Buffer.alloc(0); // fetched bytes a page never received
    this.typing = Promise.resolve();
    this.endSignal = new AbortController();
    this.closed = new Promise((resolve) => child.once('exit', (code, signal) => resolve(this.markEnded(code, signal))));
    this.stderr = '';
    // A failed spawn or kill is reported here; the start-up and 'exit' paths
    // handle what follows, and without a listener it would end the server.
    child.on('error', (err) => { this.stderr += `${err.message}\n`; });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => { this.stderr = (this.stderr + text).slice(-4096); });
  }

  // Records the end of the child and removes what it may have left behind.
  async markEnded(code, signal) {
    this.ended = true;
    this.endReason = signal ? `ended by ${signal}` : `exited with status ${code}`;
    this.endSignal.abort();
    await fsp.rm(this.dir, { recursive: true, force: true });
    return this.endReason;
  }

  // Performs one fetch of the session's output. Returns the bytes (0..1000 in
  // the normal case, more when bytes of an undelivered earlier fetch are
  // prepended) or null once the session has ended and nothing is left.
  async fetch(clientSignal) {
    if (this.fetching) throw new SessionBusyError('another fetch of this session is in progress');
    this.fetching = true;
    try {
      return await this.fetchOnce(clientSignal);
    } finally {
      this.fetching = false;
    }
  }

  async fetchOnce(clientSignal) {
    let batch = null;
    if (!this.ended) {
      const signal = AbortSignal.any([this.endSignal.signal, clientSignal]);
      batch = await fetchBatch(this.outPath, { deadlineMs: FETCH_DEADLINE_MS, signal });
      if (batch && !batch.complete && batch.bytes.length === 0 && !clientSignal.aborted)
        this.presumeDead();
    }
    const bytes = Buffer.concat([this.carry, batch ? batch.bytes : Buffer.alloc(0)]);
    this.carry = Buffer.alloc(0);
    if (bytes.length === 0 && (this.ended || batch === null)) return null;
    return bytes;
  }

  // Keeps bytes that were fetched but could not be handed to the page, so the
  // next fetch delivers them first.
  giveBack(bytes) {
    this.carry = Buffer.concat([bytes, this.carry]);
  }

  // No writer came for longer than the relay ever waits: its session is gone.
  presumeDead() {
    this.ended = true;
    this.endSignal.abort();
    this.terminate('SIGKILL');
  }

  // Types `bytes` into the application, in the order the calls came. Returns
  // false when the session has ended.
  type(bytes) {
    const next = this.typing.then(() => (this.ended ? false : writeAll(this.inPath, bytes, { deadlineMs: TYPE_DEADLINE_MS })));
    this.typing = next.catch(() => {});
    return next;
  }

  // Asks the session to end; it still takes its grace pause.
  terminate(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
  }
}

// Resolves once the session accepts input: its feeder holds `<id>_in`, so a
// non-blocking open for writing succeeds. Rejects with qorvel's own message
// when it ends first.
async function waitUntilReady(session) {
  const giveUpAt = Date.now() + START_DEADLINE_MS;
  while (Date.now() < giveUpAt) {
    if (session.ended || session.child.exitCode !== null || session.child.signalCode !== null) {
      await session.closed;
      throw new Error(session.stderr.trim() || `qorvel ${session.endReason} before the session started`);
    }
    if (await writeAll(session.inPath, Buffer.alloc(0), { deadlineMs: 0 }).catch(() => false)) return;
    await sleep(START_POLL_MS);
  }
  session.terminate('SIGKILL');
  await session.closed;
  throw new Error('the session did not start in time');
}

// Starts `qorvel <id> <application...>` in a fresh private directory.
async function startSession({ qorvel, application }) {
  const id = crypto.randomBytes(16).toString('hex');
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'qorvel-web-'));
  // xterm.js emulates an xterm; the application learns that through TERM.
  const env = { ...process.env, TERM: 'xterm-256color' };
  const child = spawn(qorvel, [id, ...application], { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const session = new Session(id, dir, child);
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  }).catch(async (err) => {
    await fsp.rm(dir, { recursive: true, force: true });
    throw new Error(`cannot run ${qorvel}: ${err.message}`);
  });
  await waitUntilReady(session);
  return session;
}

module.exports = { startSession, Session, SessionBusyError };
