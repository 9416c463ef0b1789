'use strict';
// Which connections the server holds on to. Every local user can connect to
// 127.0.0.1, so a connection that has not yet shown the token or a view key
// gets little: a deadline, and a capped share of the descriptors. The cap
// leaves the sessions theirs (a keep-alive fetch that cannot open `<id>_out`
// lets the session's idle limit end it, page attached or not). When the share
// is full, the oldest connection without a secret makes room for the new one,
// so a flood can slow a new page down but cannot lock the owner out for good.

const fs = require('node:fs');

const UNPROVEN_MS = 10000; // from the connection or its last request
const RUNTIME_DESCRIPTORS = 64; // Node's own, the standard streams, a start-up's files
// A session's transcript, timing file, input FIFO and the `<id>_out` held to
// keep it alive, a control line's moment, and the files of its start
// (qorvel's standard error among them).
const DESCRIPTORS_PER_SESSION = 8;
const MAX_CONNECTIONS = 1024;
const MIN_CONNECTIONS = 16;
const FLOOD_LOG_MS = 60000;

// The soft limit on open descriptors (Node raised it to the hard one at start).
function openFileLimit() {
  const line = fs
    .readFileSync('/proc/self/limits', 'utf8')
    .split('\n')
    .find((l) => l.startsWith('Max open files'));
  const soft = line && line.split(/\s+/)[3];
  return soft === 'unlimited' ? Infinity : Number(soft);
}

// How many connections, and how many of them without a secret, the server
// may hold next to `maxSessions` sessions. Returns null when the limit
// leaves too few.
function connectionLimits(maxSessions, limit = openFileLimit()) {
  const spare = limit - RUNTIME_DESCRIPTORS - maxSessions * DESCRIPTORS_PER_SESSION;
  if (!(spare >= MIN_CONNECTIONS)) return null;
  const total = Math.min(MAX_CONNECTIONS, spare);
  return { total, unproven: Math.floor(total / 2) };
}

// The minimum open-descriptor limit for `maxSessions` sessions.
function neededLimit(maxSessions) {
  return RUNTIME_DESCRIPTORS + maxSessions * DESCRIPTORS_PER_SESSION + MIN_CONNECTIONS;
}

class Admission {
  constructor({ total, unproven, log, unprovenMs = UNPROVEN_MS }) {
    this.total = total;
    this.unprovenLimit = unproven;
    this.unprovenMs = unprovenMs;
    this.log = log;
    this.sockets = new Set();
    this.unproven = new Map(); // socket -> its deadline; oldest first
    this.loggedAt = -Infinity;
  }

  // The server's 'connection' listener.
  admit(socket) {
    if (this.unproven.size >= this.unprovenLimit || this.sockets.size >= this.total) {
      const oldest = this.unproven.keys().next().value;
      this.flooded();
      if (!oldest) return socket.destroy(); // every connection holds a secret
      oldest.destroy();
      this.forget(oldest);
    }
    this.sockets.add(socket);
    this.startDeadline(socket);
    socket.once('close', () => this.forget(socket));
  }

  // A request or message on `socket` came without a secret yet: its deadline
  // starts again, and it counts as the newest.
  touch(socket) {
    if (this.unproven.has(socket)) this.startDeadline(socket);
  }

  // `socket` showed the token or a view key: no deadline, no eviction.
  prove(socket) {
    clearTimeout(this.unproven.get(socket));
    this.unproven.delete(socket);
  }

  startDeadline(socket) {
    clearTimeout(this.unproven.get(socket));
    this.unproven.delete(socket);
    this.unproven.set(
      socket,
      setTimeout(() => socket.destroy(), this.unprovenMs),
    );
  }

  forget(socket) {
    this.prove(socket);
    this.sockets.delete(socket);
  }

  flooded() {
    const now = Date.now();
    if (now - this.loggedAt < FLOOD_LOG_MS) return;
    this.loggedAt = now;
    this.log(
      `${this.unproven.size} connections without a token or key: the oldest are let go to make room`,
    );
  }

  close() {
    for (const timer of this.unproven.values()) clearTimeout(timer);
    this.unproven.clear();
  }
}

module.exports = { Admission, connectionLimits, neededLimit, openFileLimit };
