'use strict';
// One terminal session: a `qorvel <dir>/<id> <application...>` child, what the
// pages need of it, and how long it lives. The application starts in the
// directory the server was told (the user's own); the session's files lie in a
// private directory of the server's, which the id's directory part names.
//
// The session is started, typed into, resized and followed through the Node
// client (clients/node). Output: the transcript `<id>_buf` is opened once and
// walked (lib/reader.js) by the server's screen model and by every attached
// page, each at its own pace.
// Keeping it alive: the server holds `<id>_out` open as a reader and drains it
// (the client's KeepAlive, one timer for all sessions), so the session's idle
// limit never runs. If this server dies, that descriptor closes and the
// session ends by its limit.
// Ending it: a linger time after its last page went away, or asked to: SIGHUP
// to the application, SIGTERM to qorvel.
// The end: the application's pid (`<id>_pid`) is watched (lib/watch.js, one
// timer for all sessions), so pages learn of an exit at once, not only after
// the session's grace pause.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const { setTimeout: sleep } = require('node:timers/promises');
const qorvel = require('qorvel-client');
const { ScreenModel } = require('./model');

const IDLE_LIMIT_S = 10;
const FIRST_PAGE_MS = 10000; // the least time a new session waits for its page
// qorvel pauses five seconds after its application exited; an application
// that ended just before qorvel did was ended by it (a signal, its idle limit).
const EXITED_BEFORE_MS = 2500;
const SETTLE_POLL_MS = 50; // after the exit: the last bytes reach the transcript
const SETTLE_MAX_MS = 600;
const INPUT_QUEUE_LIMIT = 1024 * 1024;
const SIZE_LIMIT = 1000;

function validSize(cols, rows) {
  const ok = (n) => Number.isInteger(n) && n >= 1 && n <= SIZE_LIMIT;
  return ok(cols) && ok(rows);
}

class Session {
  // `started`: the client's Session of the qorvel child.
  constructor({
    started,
    startedAt,
    watch,
    keeper,
    application,
    user,
    cwd,
    cols,
    rows,
    scrollback,
    lingerMs,
    log,
  }) {
    this.watch = watch; // learns when the application exits
    this.keeper = keeper; // keeps it from its idle limit (a client KeepAlive)
    this.started = started;
    this.application = application.join(' ');
    this.user = user; // the proxy's name for whom it runs; null: the token's owner
    this.startedAt = startedAt; // just before qorvel was started: its timing's origin
    this.timing = null; // `<id>_time` held open, when the session keeps one
    this.paths = started.paths;
    this.id = started.paths.name;
    this.dir = started.paths.dir;
    this.pid = started.pid;
    this.cwd = cwd;
    this.log = log;
    // The read-only link's secret. The id is not one: it is qorvel's first
    // argument, which every local user sees in the process list.
    this.viewKey = crypto.randomBytes(18).toString('base64url');
    this.cols = cols;
    this.rows = rows;
    this.scrollback = scrollback;
    this.lingerMs = lingerMs;
    this.sizes = []; // {offset, at, cols, rows}: where in the transcript (and when) each resize fell
    this.pages = new Set();
    this.appEnded = false; // the application exited (pages are told)
    this.appEndedAt = null;
    this.ended = false; // qorvel itself is gone
    this.endReason = null;
    this.endCause = null; // why the server asked it to end, if it did
    this.closed = started.ended.then(({ code, signal }) => this.markEnded(code, signal));
  }

  get running() {
    return this.started.running;
  }

  // Follows the session, which is ready (the client waited for `<id>_in`).
  async begin() {
    this.appPid = await this.started.appPid();
    this.transcript = await qorvel.Transcript.open(this.paths, {
      bufLimit: this.started.bufLimit,
    });
    // Before the copy reads anything: it answers queries into the input.
    this.input = await qorvel.openInput(this.paths);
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
    // Held open, as the transcript is, so the recording outlives the names.
    this.timing = await qorvel.openTiming(this.paths.time).catch((err) => {
      this.log(`session ${this.id}: no recording: ${err.message}`);
      return null;
    });
    // Held open for the session's life: its idle limit never runs meanwhile.
    await this.keeper.add(this.paths);
    if (this.appPid !== null) {
      this.watch.add(this, this.appPid);
      this.transcript.on('change', () => this.watch.stir(this));
    }
  }

  // The start has been answered: the page that asked can now connect. Until
  // it does, the linger time runs, but never shorter than a page needs.
  awaitFirstPage() {
    this.lingerAfterLastPage(Math.max(this.lingerMs, FIRST_PAGE_MS));
  }

  // The application watch (lib/watch.js) found the application gone.
  applicationExited() {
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
    this.keeper.remove(this.paths);
    this.watch.remove(this);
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
    const qorvelEnd = signal
      ? `qorvel was ended by ${signal}`
      : `qorvel exited with status ${code}`;
    return `ended: ${qorvelEnd}${exitedFirst ? ' after the application exited' : ''}`;
  }

  // Removes the session's own files (qorvel does, unless it was killed) and
  // then the directory, if that is empty: whatever else is in it was put
  // there by someone else, and stays.
  async removeFiles() {
    const notes = await qorvel
      .removeSessionFiles(this.paths, { mainPid: this.pid, removeDir: true })
      .catch((err) => [err.message]);
    for (const note of notes) this.log(note);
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
    this.sizes.push({ offset: this.transcript.size, at: Date.now(), cols, rows });
    this.transcript.emit('change');
    // Never rejects: the page's message is not awaited, and an unhandled
    // rejection would end the server.
    return qorvel.sendSize(this.paths, { columns: cols, rows }).catch(() => false);
  }

  // Ends the session, for `cause` (what the log says). The application is
  // hung up as by a terminal that goes away, so the end reaches the pages at
  // once; qorvel still takes its grace pause, after which it passes SIGTERM
  // on to an application that ignored the hang-up.
  end(cause) {
    this.endCause ??= cause;
    this.hangUp().finally(() => this.terminate('SIGTERM'));
  }

  // SIGHUP to the application (a shell passes it on to its jobs), only while
  // it is still qorvel's child: a pid the system gave to another process
  // since is left alone.
  async hangUp() {
    if (this.appPid === null || this.appEnded || !this.running) return;
    const stat = await qorvel.processStat(this.appPid);
    if (stat?.ppid !== this.pid) return;
    try {
      process.kill(this.appPid, 'SIGHUP');
    } catch {
      return; // it has just ended
    }
    this.watch.stir(this);
  }

  terminate(signal) {
    if (this.running) this.started.terminate(signal);
  }

  // Lets go of what stays after the end (the model, the open transcript and
  // timing file).
  dispose() {
    this.model?.dispose();
    this.transcript?.close();
    if (this.timing !== null) fs.closeSync(this.timing);
    this.timing = null;
  }
}

// Starts `qorvel <dir>/<id> <application...>` with a fresh private `dir` for
// its files (in the server's temporary directory), the application in `cwd`
// and its terminal at the page's size. Whatever fails, what the start made is
// gone before it rejects.
async function startSession({
  qorvel: program,
  application,
  user = null,
  cwd,
  cols,
  rows,
  scrollback,
  lingerMs,
  bufLimit,
  watch,
  keeper,
  log,
}) {
  if (!validSize(cols, rows))
    throw new RangeError('a size needs whole numbers of columns and rows from 1 to 1000');
  const paths = await qorvel.makePrivateSessionPaths({
    parent: os.tmpdir(),
    prefix: 'qorvel-web-',
  });
  const startedAt = new Date();
  let started;
  try {
    // xterm.js emulates an xterm; the application learns that through TERM,
    // and for whom it runs through QORVEL_WEB_USER (for a host to map the
    // proxy's user to an account). The keep-alive keeps inside a ten-second
    // idle limit, and the sessions of a server that died end by it: an
    // inherited limit would break either. Every session keeps a timing file
    // for its recording, and at most `bufLimit` of its transcript on disk.
    started = await qorvel.startSession(paths, application, {
      program,
      cwd,
      size: { columns: cols, rows },
      idleLimit: IDLE_LIMIT_S,
      timing: true,
      bufLimit,
      env: { TERM: 'xterm-256color', ...(user === null ? {} : { QORVEL_WEB_USER: user }) },
    });
  } catch (err) {
    await qorvel.removeSessionFiles(paths, { removeDir: true }).catch(() => {});
    throw err;
  }
  const session = new Session({
    started,
    startedAt,
    watch,
    keeper,
    application,
    user,
    cwd,
    cols,
    rows,
    scrollback,
    lingerMs,
    log,
  });
  try {
    await session.begin();
  } catch (err) {
    started.kill();
    await session.closed;
    session.dispose();
    throw err;
  }
  return session;
}

module.exports = { startSession, Session };
