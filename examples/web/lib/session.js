'use strict';
// One terminal session: a `qorvel <dir>/<id> <application...>` child, what the
// pages need of it, and how long it lives. The application starts in the
// directory the server was told (the user's own); the session's files lie in a
// private directory of the server's, which the id's directory part names.
//
// Output: the transcript `<id>_buf` is followed (lib/follow.js) by the server's
// screen model and by every attached page, each at its own pace.
// Keeping it alive: `<id>_out` is fetched every few seconds only so that the
// session's idle limit does not end it; the bytes of those batches are dropped.
// If this server dies, the fetches stop and the session ends by that limit.
// Ending it: a linger time after its last page went away, SIGTERM to qorvel.
// The end: the application's pid (`<id>_pid`) is watched, so pages learn of an
// exit at once, not only after the session's grace pause.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { fetchBatch, openInput, writeLine, openFifo, SpareDescriptor } = require('./fifo');
const { Transcript } = require('./follow');
const { ScreenModel } = require('./model');

const IDLE_LIMIT_S = 10;
const KEEPALIVE_GAP_MS = 3000; // well inside the session's idle limit
const KEEPALIVE_RETRY_MS = 250; // after a failed fetch: the limit is still running
const FETCH_DEADLINE_MS = 12000; // the relay answers every fetch within ~10 s
const FIRST_PAGE_MS = 10000; // the least time a new session waits for its page
// qorvel pauses five seconds after its application exited; an application
// that ended just before qorvel did was ended by it (a signal, its idle limit).
const EXITED_BEFORE_MS = 2500;
// The files qorvel makes, and the temporary names it renames into place.
const SESSION_FILES = ['buf', 'in', 'ctl', 'out', 'pid'];
const QORVEL_TEMPORARY = /^\.qorvel-\d+-\d+$/;
const START_DEADLINE_MS = 5000;
const START_POLL_MS = 10;
const PID_POLL_MS = 100;
const SETTLE_POLL_MS = 50; // after the exit: the last bytes reach the transcript
const SETTLE_MAX_MS = 600;
const INPUT_QUEUE_LIMIT = 1024 * 1024;
const SIZE_LIMIT = 1000;

function isAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch (err) {
    return err.code === 'EPERM';
  }
  return true;
}

function validSize(cols, rows) {
  const ok = (n) => Number.isInteger(n) && n >= 1 && n <= SIZE_LIMIT;
  return ok(cols) && ok(rows);
}

class Session {
  constructor({ id, dir, cwd, child, cols, rows, scrollback, lingerMs, log }) {
    this.id = id;
    this.dir = dir;
    this.cwd = cwd;
    this.child = child;
    this.log = log;
    this.file = (suffix) => path.join(dir, `${id}_${suffix}`);
    // The read-only link's secret. The id is not one: it is qorvel's first
    // argument, which every local user sees in the process list.
    this.viewKey = crypto.randomBytes(18).toString('base64url');
    this.cols = cols;
    this.rows = rows;
    this.scrollback = scrollback;
    this.lingerMs = lingerMs;
    this.sizes = []; // {offset, cols, rows}: where in the transcript each resize fell
    this.pages = new Set();
    this.appEnded = false; // the application exited (pages are told)
    this.appEndedAt = null;
    this.ended = false; // qorvel itself is gone
    this.endReason = null;
    this.endCause = null; // why the server asked it to end, if it did
    this.stopping = new AbortController();
    this.stderr = '';
    this.closed = new Promise((resolve) =>
      child.once('exit', (code, signal) => resolve(this.markEnded(code, signal))),
    );
    // A failed spawn or kill is reported here; without a listener it would end the server.
    child.on('error', (err) => {
      this.stderr += `${err.message}\n`;
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr = (this.stderr + text).slice(-4096);
    });
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // Follows the session once its files are there (`<id>_in` is the last one).
  async begin() {
    this.appPid = Number((await fsp.readFile(this.file('pid'), 'utf8')).trim());
    this.transcript = new Transcript(this.file('buf'));
    await this.transcript.open();
    // Before the copy reads anything: it answers queries into the input.
    this.input = await openInput(this.file('in'));
    this.model = new ScreenModel(this.transcript, {
      cols: this.cols,
      rows: this.rows,
      scrollback: this.scrollback,
      sizes: this.sizes,
      pagesBehind: () => {
        for (const page of this.pages) if (page.reader?.behind()) return true;
        return false;
      },
      type: (text) => this.type(Buffer.from(text)),
    });
    this.keepAlive();
    this.pidWatch = setInterval(() => this.checkApplication(), PID_POLL_MS);
  }

  // The start has been answered: the page that asked can now connect. Until
  // it does, the linger time runs, but never shorter than a page needs.
  awaitFirstPage() {
    this.lingerAfterLastPage(Math.max(this.lingerMs, FIRST_PAGE_MS));
  }

  async keepAlive() {
    const { signal } = this.stopping;
    const spare = new SpareDescriptor();
    while (!signal.aborted) {
      let gap = KEEPALIVE_GAP_MS;
      const batch = await fetchBatch(this.file('out'), {
        deadlineMs: FETCH_DEADLINE_MS,
        signal,
        spare,
      }).catch((err) => {
        // The session is still there, and its idle limit runs: try again soon.
        if (!signal.aborted)
          this.log(`session ${this.id}: a keep-alive fetch failed: ${err.message}`);
        gap = KEEPALIVE_RETRY_MS;
        return undefined;
      });
      if (batch === null) break; // the FIFO is gone: so is the session
      await sleep(gap, undefined, { signal }).catch(() => {});
    }
    spare.close();
  }

  checkApplication() {
    if (this.appEnded || isAlive(this.appPid)) return;
    clearInterval(this.pidWatch);
    this.settleThenEnd().catch((err) => this.log(`session ${this.id}: ${err.message}`));
  }

  // The application has exited; its last output may still be on its way from
  // the terminal into the transcript. Waits until the size stops changing.
  async settleThenEnd() {
    if (this.appEnded) return;
    this.appEnded = true;
    this.appEndedAt = Date.now();
    const giveUpAt = Date.now() + SETTLE_MAX_MS;
    let last = -1;
    while (Date.now() < giveUpAt && this.transcript.fd !== null) {
      this.transcript.poke();
      if (this.transcript.size === last) break;
      last = this.transcript.size;
      await sleep(SETTLE_POLL_MS);
    }
    this.transcript.finish();
  }

  // Records the end of qorvel and removes what it may have left behind. Never
  // rejects: a removal that fails is logged, the server goes on.
  async markEnded(code, signal) {
    this.ended = true;
    this.stopping.abort();
    clearInterval(this.pidWatch);
    clearTimeout(this.lingerTimer);
    this.input?.destroy();
    if (this.transcript) await this.settleThenEnd();
    this.endReason = this.describeEnd(code, signal);
    await this.removeFiles();
    return this.endReason;
  }

  // qorvel ends by SIGTERM whenever its application exited, so its own status
  // says little; what the server saw and did says how the session ended.
  describeEnd(code, signal) {
    if (this.endCause) return `ended: ${this.endCause}`;
    const exitedFirst =
      this.appEndedAt !== null && Date.now() - this.appEndedAt >= EXITED_BEFORE_MS;
    if (exitedFirst && signal === 'SIGTERM') return 'ended: the application exited';
    const qorvel = signal ? `qorvel was ended by ${signal}` : `qorvel exited with status ${code}`;
    return `ended: ${qorvel}${exitedFirst ? ' after the application exited' : ''}`;
  }

  // Removes the session's own files (qorvel does, unless it was killed) and
  // then the directory, if that is empty: whatever else is in it was put
  // there by someone else, and stays.
  async removeFiles() {
    const names = SESSION_FILES.map((suffix) => `${this.id}_${suffix}`);
    const entries = await fsp.readdir(this.dir).catch(() => []);
    names.push(...entries.filter((name) => QORVEL_TEMPORARY.test(name)));
    for (const name of names)
      await fsp.unlink(path.join(this.dir, name)).catch((err) => {
        if (err.code !== 'ENOENT')
          this.log(`cannot remove ${path.join(this.dir, name)}: ${err.message}`);
      });
    await fsp.rmdir(this.dir).catch((err) => {
      if (err.code === 'ENOENT') return;
      this.log(
        err.code === 'ENOTEMPTY' || err.code === 'EEXIST'
          ? `kept ${this.dir}: it holds files the session did not make`
          : `cannot remove ${this.dir}: ${err.message}`,
      );
    });
  }

  attach(page) {
    this.pages.add(page);
    clearTimeout(this.lingerTimer);
    this.tellViewerCount();
  }

  detach(page) {
    this.pages.delete(page);
    this.tellViewerCount();
    this.lingerAfterLastPage();
  }

  lingerAfterLastPage(ms = this.lingerMs) {
    if (this.pages.size > 0 || this.ended) return;
    clearTimeout(this.lingerTimer);
    this.lingerTimer = setTimeout(() => {
      this.log(`session ${this.id}: no page for ${ms / 1000} s, ending it`);
      this.end(`no page for ${ms / 1000} s`);
    }, ms);
  }

  viewerCount() {
    return [...this.pages].filter((page) => page.role === 'viewer').length;
  }

  tellViewerCount() {
    const viewers = this.viewerCount();
    for (const page of this.pages) if (page.role === 'owner') page.tell({ t: 'viewers', viewers });
  }

  // Types `bytes` into the application, in order. Returns false when they
  // cannot go: the session ended, or the application has not read its input for
  // so long that a megabyte waits.
  type(bytes) {
    if (this.appEnded || !this.input || this.input.destroyed) return false;
    if (this.input.writableLength > INPUT_QUEUE_LIMIT) return false;
    this.input.write(bytes);
    return true;
  }

  // Sets the terminal's size; the application gets SIGWINCH (also for the same
  // size, which makes a full-screen program draw itself again). The transcript
  // offset is kept, so the screen model and the viewers resize at that point.
  async resize(cols, rows) {
    if (!validSize(cols, rows) || this.appEnded) return false;
    this.transcript.poke();
    this.sizes.push({ offset: this.transcript.size, cols, rows });
    this.transcript.emit('grew');
    // Never rejects: the page's message is not awaited, and an unhandled
    // rejection would end the server.
    return writeLine(this.file('ctl'), `size ${cols}x${rows}\n`).catch(() => false);
  }

  // Asks the session to end, for `cause` (what the log says); it still takes
  // its grace pause.
  end(cause) {
    this.endCause ??= cause;
    this.terminate('SIGTERM');
  }

  terminate(signal) {
    if (this.running) this.child.kill(signal);
  }

  // Lets go of what stays after the end (the model, the open transcript).
  dispose() {
    this.model?.dispose();
    this.transcript?.close();
  }
}

// Resolves once the session accepts input: it holds `<id>_in` open, so a
// non-blocking open for writing succeeds. Rejects with qorvel's own message
// when it ends first.
async function waitUntilReady(session) {
  const giveUpAt = Date.now() + START_DEADLINE_MS;
  while (Date.now() < giveUpAt) {
    if (!session.running) {
      await session.closed;
      throw new Error(
        session.stderr.trim() || `the session ${session.endReason} before it was ready`,
      );
    }
    const fd = await openFifo(session.file('in'), fs.constants.O_WRONLY).catch(() => null);
    if (fd !== null) {
      fs.closeSync(fd);
      return;
    }
    await sleep(START_POLL_MS);
  }
  throw new Error('the session did not start in time');
}

function spawned(child) {
  return new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });
}

// Starts `qorvel <dir>/<id> <application...>` with a fresh private `dir` for
// its files, the application in `cwd` and its terminal at the page's size.
// Whatever fails, what the start made is gone before it rejects.
async function startSession({ qorvel, application, cwd, cols, rows, scrollback, lingerMs, log }) {
  if (!validSize(cols, rows))
    throw new RangeError('a size needs whole numbers of columns and rows from 1 to 1000');
  const id = crypto.randomBytes(16).toString('hex');
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'qorvel-web-'));
  // xterm.js emulates an xterm; the application learns that through TERM.
  // The keep-alive keeps inside a ten-second idle limit, and the sessions of a
  // server that died end by it: an inherited limit would break either.
  const env = {
    ...process.env,
    TERM: 'xterm-256color',
    QORVEL_SIZE: `${cols}x${rows}`,
    QORVEL_IDLE_LIMIT: String(IDLE_LIMIT_S),
  };
  let child;
  try {
    child = spawn(qorvel, [path.join(dir, id), ...application], {
      cwd,
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
    });
  } catch (err) {
    await fsp.rmdir(dir).catch(() => {});
    throw err;
  }
  const session = new Session({ id, dir, cwd, child, cols, rows, scrollback, lingerMs, log });
  try {
    await spawned(child);
  } catch (err) {
    // No 'exit' follows a failed spawn.
    await session.removeFiles();
    throw new Error(`cannot run ${qorvel} in ${cwd}: ${err.message}`);
  }
  try {
    await waitUntilReady(session);
    await session.begin();
  } catch (err) {
    session.terminate('SIGKILL');
    await session.closed;
    session.dispose();
    throw err;
  }
  return session;
}

module.exports = { startSession, Session };
