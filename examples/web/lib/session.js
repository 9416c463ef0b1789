'use strict';
// One terminal session: a `qorvel <id> <application...>` child in a private
// directory of its own, what the pages need of it, and how long it lives.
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
const { fetchBatch, openInput, writeLine, openFifo } = require('./fifo');
const { Transcript } = require('./follow');
const { ScreenModel } = require('./model');

const KEEPALIVE_GAP_MS = 3000; // well inside the session's ten-second idle limit
const FETCH_DEADLINE_MS = 12000; // the relay answers every fetch within ~10 s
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
  constructor({ id, dir, child, cols, rows, scrollback, lingerMs, log }) {
    this.id = id;
    this.dir = dir;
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
    this.ended = false; // qorvel itself is gone
    this.endReason = null;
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
    this.model = new ScreenModel(this.transcript, {
      cols: this.cols,
      rows: this.rows,
      scrollback: this.scrollback,
      sizes: this.sizes,
      pagesBehind: () => {
        for (const page of this.pages) if (page.reader?.behind()) return true;
        return false;
      },
    });
    this.input = await openInput(this.file('in'));
    this.keepAlive();
    this.pidWatch = setInterval(() => this.checkApplication(), PID_POLL_MS);
    this.lingerAfterLastPage();
  }

  async keepAlive() {
    const { signal } = this.stopping;
    while (!signal.aborted) {
      const batch = await fetchBatch(this.file('out'), {
        deadlineMs: FETCH_DEADLINE_MS,
        signal,
      }).catch((err) => {
        // Out of descriptors, say: the session is still there, so try again.
        if (!signal.aborted)
          this.log(`session ${this.id}: a keep-alive fetch failed: ${err.message}`);
        return undefined;
      });
      if (batch === null) return; // the FIFO is gone: so is the session
      await sleep(KEEPALIVE_GAP_MS, undefined, { signal }).catch(() => {});
    }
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
    this.endReason = signal ? `ended by ${signal}` : `exited with status ${code}`;
    this.stopping.abort();
    clearInterval(this.pidWatch);
    clearTimeout(this.lingerTimer);
    this.input?.destroy();
    if (this.transcript) await this.settleThenEnd();
    await fsp
      .rm(this.dir, { recursive: true, force: true })
      .catch((err) => this.log(`cannot remove ${this.dir}: ${err.message}`));
    return this.endReason;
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

  lingerAfterLastPage() {
    if (this.pages.size > 0 || this.ended) return;
    clearTimeout(this.lingerTimer);
    this.lingerTimer = setTimeout(() => {
      this.log(`session ${this.id}: no page for ${this.lingerMs / 1000} s, ending it`);
      this.terminate('SIGTERM');
    }, this.lingerMs);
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

  // Asks the session to end; it still takes its grace pause.
  terminate(signal = 'SIGTERM') {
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
        session.stderr.trim() || `qorvel ${session.endReason} before the session started`,
      );
    }
    const fd = await openFifo(session.file('in'), fs.constants.O_WRONLY).catch(() => null);
    if (fd !== null) {
      fs.closeSync(fd);
      return;
    }
    await sleep(START_POLL_MS);
  }
  session.terminate('SIGKILL');
  await session.closed;
  throw new Error('the session did not start in time');
}

// Starts `qorvel <id> <application...>` in a fresh private directory, with the
// terminal at the page's size.
async function startSession({ qorvel, application, cols, rows, scrollback, lingerMs, log }) {
  if (!validSize(cols, rows))
    throw new RangeError('a size needs whole numbers of columns and rows from 1 to 1000');
  const id = crypto.randomBytes(16).toString('hex');
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'qorvel-web-'));
  // xterm.js emulates an xterm; the application learns that through TERM.
  const env = { ...process.env, TERM: 'xterm-256color', QORVEL_SIZE: `${cols}x${rows}` };
  const child = spawn(qorvel, [id, ...application], {
    cwd: dir,
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  const session = new Session({ id, dir, child, cols, rows, scrollback, lingerMs, log });
  try {
    await new Promise((resolve, reject) => {
      child.once('spawn', resolve);
      child.once('error', reject);
    });
  } catch (err) {
    // No 'exit' follows a failed spawn.
    await fsp.rm(dir, { recursive: true, force: true }).catch(() => {});
    throw new Error(`cannot run ${qorvel}: ${err.message}`);
  }
  await waitUntilReady(session);
  try {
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
