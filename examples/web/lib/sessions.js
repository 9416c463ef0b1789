'use strict';
// All sessions this server started, by id, each of the user it was started for
// (null with the token's gate: the one owner). An ended session stays known for
// a while, so that its page (or a reload of it) shows the last screen and
// "ended" rather than "no such session".

const { startSession } = require('./session');
const { ApplicationWatch } = require('./watch');
const { KeepAlive } = require('qorvel-client');

const FORGET_AFTER_MS = 60000;
const SHUTDOWN_GRACE_MS = 10000; // a session's own grace pause is five seconds

// A start that could not be made for want of something (descriptors,
// processes, qorvel itself): the page is told to try later (503).
class StartError extends Error {}

class SessionTable {
  constructor({
    qorvel,
    application,
    cwd,
    maxSessions,
    maxUserSessions,
    lingerMs,
    scrollback,
    bufLimit,
    log,
  }) {
    this.watch = new ApplicationWatch();
    this.keeper = new KeepAlive();
    this.settings = {
      qorvel,
      application,
      cwd,
      lingerMs,
      scrollback,
      bufLimit,
      watch: this.watch,
      keeper: this.keeper,
      log,
    };
    this.maxSessions = maxSessions;
    this.maxUserSessions = maxUserSessions;
    this.log = log;
    this.sessions = new Map();
    this.live = 0;
    this.liveOf = new Map(); // user -> sessions running for them
    this.remembered = []; // ended sessions, oldest first; each holds its transcript open
  }

  // Starts a session of the server's application at `cols` x `rows` for
  // `user`. Returns null when the server already runs as many sessions as it
  // allows, 'user' when the user does. Throws RangeError for a bad size,
  // StartError when the start failed.
  async start({ cols, rows, user = null }) {
    if (this.live >= this.maxSessions) return null;
    if (user !== null && (this.liveOf.get(user) ?? 0) >= this.maxUserSessions) return 'user';
    this.count(user, +1);
    let session;
    try {
      session = await startSession({ ...this.settings, cols, rows, user });
    } catch (err) {
      this.count(user, -1);
      if (err instanceof RangeError) throw err;
      this.log(`a session could not start: ${err.message}`);
      throw new StartError(err.message);
    }
    this.sessions.set(session.id, session);
    this.log(
      `session ${session.id} started${user === null ? '' : ` for ${user}`}: pid ${session.pid}, files in ${session.dir}, application in ${session.cwd}`,
    );
    session.closed.then((reason) => {
      this.count(user, -1);
      this.log(`session ${session.id} ${reason}`);
      this.remember(session);
    });
    session.awaitFirstPage();
    return session;
  }

  // Keeps an ended session for a while, and no more of them than may run.
  remember(session) {
    this.remembered.push(session);
    setTimeout(() => this.forget(session), FORGET_AFTER_MS).unref();
    while (this.remembered.length > this.maxSessions) this.forget(this.remembered[0]);
  }

  forget(session) {
    const at = this.remembered.indexOf(session);
    if (at < 0) return;
    this.remembered.splice(at, 1);
    this.sessions.delete(session.id);
    session.dispose();
  }

  count(user, by) {
    this.live += by;
    if (user === null) return;
    const now = (this.liveOf.get(user) ?? 0) + by;
    if (now > 0) this.liveOf.set(user, now);
    else this.liveOf.delete(user);
  }

  // The session with this id of `user`, or undefined: another user's is none
  // for them. The id is only a key here.
  find(id, user = null) {
    const session = this.sessions.get(id);
    return session?.user === user ? session : undefined;
  }

  // The sessions of `user` (still known ones too), oldest first.
  list(user = null) {
    return [...this.sessions.values()].filter((session) => session.user === user);
  }

  // Ends every live session and waits for each to finish its clean-up.
  async endAll() {
    const live = [...this.sessions.values()].filter((s) => !s.ended);
    for (const session of live) session.end('the server ended');
    const killLate = setTimeout(
      () => live.forEach((s) => s.terminate('SIGKILL')),
      SHUTDOWN_GRACE_MS,
    );
    await Promise.all(live.map((s) => s.closed));
    clearTimeout(killLate);
  }
}

module.exports = { SessionTable, StartError };
