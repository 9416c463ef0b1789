'use strict';
// All sessions this server started, by id. An ended session stays known for a
// while, so that its page (or a reload of it) shows the last screen and "ended"
// rather than "no such session".

const { startSession } = require('./session');

const FORGET_AFTER_MS = 60000;
const SHUTDOWN_GRACE_MS = 10000; // a session's own grace pause is five seconds

class SessionTable {
  constructor({ qorvel, application, maxSessions, lingerMs, scrollback, log }) {
    this.settings = { qorvel, application, lingerMs, scrollback, log };
    this.maxSessions = maxSessions;
    this.log = log;
    this.sessions = new Map();
    this.live = 0;
  }

  // Starts a session of the server's application at `cols` x `rows`. Returns
  // null when the server already runs as many sessions as it allows.
  async start({ cols, rows }) {
    if (this.live >= this.maxSessions) return null;
    this.live++;
    let session;
    try {
      session = await startSession({ ...this.settings, cols, rows });
    } catch (err) {
      this.live--;
      throw err;
    }
    this.sessions.set(session.id, session);
    this.log(`session ${session.id} started: pid ${session.child.pid} in ${session.dir}`);
    session.closed.then((reason) => {
      this.live--;
      this.log(`session ${session.id} ${reason}`);
      setTimeout(() => {
        this.sessions.delete(session.id);
        session.dispose();
      }, FORGET_AFTER_MS).unref();
    });
    return session;
  }

  // The session with this id, or undefined. The id is only a key here.
  find(id) {
    return this.sessions.get(id);
  }

  // Ends every live session and waits for each to finish its clean-up.
  async endAll() {
    const live = [...this.sessions.values()].filter((s) => !s.ended);
    for (const session of live) session.terminate('SIGTERM');
    const killLate = setTimeout(
      () => live.forEach((s) => s.terminate('SIGKILL')),
      SHUTDOWN_GRACE_MS,
    );
    await Promise.all(live.map((s) => s.closed));
    clearTimeout(killLate);
  }
}

module.exports = { SessionTable };
