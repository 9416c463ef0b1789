'use strict';
// When each session's application exits, for all sessions with one timer.
// Node has no pidfd, so a pid can only be looked at (kill(pid, 0)); a timer per
// session looking ten times a second costs a thousand idle sessions a tenth of
// a core. Here a session whose output just moved (an application about to
// exit usually writes last: a shell echoes `exit`) is looked at every tick for
// a while, and every session once a second, so the end reaches the pages within
// about 0.1 s after output and within a second of a silent exit.

const TICK_MS = 100;
const TICKS_PER_ROUND = 10; // every session once a second
const STIRRED_MS = 2000; // how long a session counts as just moved

function isAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch (err) {
    return err.code === 'EPERM';
  }
  return true;
}

class ApplicationWatch {
  constructor({ tickMs = TICK_MS } = {}) {
    this.tickMs = tickMs;
    this.watched = new Map(); // session -> its application's pid
    this.stirred = new Map(); // session -> until when it is looked at every tick
    this.ticks = 0;
    this.timer = null;
  }

  // Calls session.applicationExited() once its application `pid` is gone.
  add(session, pid) {
    this.watched.set(session, pid);
    this.timer ??= setInterval(() => this.tick(), this.tickMs).unref();
  }

  remove(session) {
    this.watched.delete(session);
    this.stirred.delete(session);
    if (this.watched.size === 0) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  // The session's output moved: its application may be about to exit.
  stir(session) {
    if (this.watched.has(session)) this.stirred.set(session, Date.now() + STIRRED_MS);
  }

  tick() {
    const now = Date.now();
    const round = ++this.ticks % TICKS_PER_ROUND === 0;
    for (const [session, until] of this.stirred) {
      if (until < now) this.stirred.delete(session);
      else if (!round) this.look(session);
    }
    if (round) for (const session of this.watched.keys()) this.look(session);
  }

  look(session) {
    const pid = this.watched.get(session);
    if (pid === undefined || isAlive(pid)) return;
    this.remove(session);
    session.applicationExited();
  }
}

module.exports = { ApplicationWatch };
