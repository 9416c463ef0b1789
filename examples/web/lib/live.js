'use strict';
// One page's live connection to a session, over a WebSocket.
//
// Page to server, first: {"t":"auth", token} (the owner) or {"t":"auth", key}
// (a viewer, the read-only link's key); behind the proxy's gate, which named
// the user in the upgrade request, {"t":"auth"}. Nothing is told before it, and
// a connection that sends anything else first, or nothing for a few seconds, is
// closed: 4401 (no secret), 4403 (a wrong one), 4404 (no such session, which a
// session of another user is).
// Server to page:
//   binary                          transcript bytes, in order
//   {"t":"hello", role, cols, rows, screen, offset, scrollback, share?, viewers?}
//                                   first: the screen model's serialized screen
//                                   and scrollback; the bytes that follow start
//                                   where it ends, at `offset` in the transcript
//   {"t":"size", cols, rows}        the terminal was resized at this point
//   {"t":"skip", bytes, marker}     this many bytes were passed over (a flood);
//                                   the page writes the marker in their place
//   {"t":"pass", bytes, pen}        this many bytes were passed over without a
//                                   difference (lines that scroll out of the
//                                   scrollback anyway, lib/drop.js); the page
//                                   writes `pen`, the pen they leave
//   {"t":"viewers", viewers}        (owner) how many read-only pages watch
//   {"t":"end"}                     the application exited; nothing follows
//   {"t":"notice", text}            something the person should know
// Page to server, then:
//   {"t":"ack", margins?}           one binary message has been drawn;
//                                   `margins`: the terminal's scroll margins
//                                   are set (no lines are passed over then)
//   binary                          (owner) keystrokes
//   {"t":"size", cols, rows}        (owner) the page's terminal size changed
// Every other message is ignored: whoever holds a read-only link can send
// anything, and no message may end the server.
//
// Flow control: the server sends at most PAGE_WINDOW bytes (in messages of up
// to PAGE_CHUNK) that the page has not acknowledged *or* that still wait in
// the socket, so it never runs further ahead than the page draws, and a page
// that acknowledges without reading holds no more than that window in the
// server. A page that falls a second of its own drawing behind is in a flood
// and has lines passed over, or skipped (lib/reader.js).

const { WebSocketServer, WebSocket } = require('ws');
const { isObject } = require('./auth');
const { Reader, skipMarker } = require('./reader');

const PAGE_WINDOW = 1024 * 1024;
// The most in one message: each costs a page about as much as drawing a few
// kilobytes, so a busy page gets few and large ones.
const PAGE_CHUNK = 256 * 1024;
const SKIP_SECONDS = 1;
// A page that stopped answering is let go. Each round costs a thousand idle
// pages about 50 ms of the server: not more often than this.
const PING_MS = 30000;
const AUTH_MS = 5000; // for the first message, the secret
const MAX_VIEWERS = 16; // per session
// What may wait in the socket for a page beyond its output window and its
// hello (the screen, as large as the scrollback makes it): only messages such
// as sizes, which a page that does not read lets pile up. Beyond it the page
// is let go rather than queued for.
const TELL_QUEUE_LIMIT = 8 * 1024 * 1024;
const CLOSE = {
  none: [4401, 'no token or key'],
  wrong: [4403, 'wrong token or key'],
  gone: [4404, 'no such session'],
  full: [4429, 'too many viewers'],
};

class Page {
  constructor(session, ws, role) {
    this.session = session;
    this.ws = ws;
    this.role = role;
    this.unacked = []; // what to call on each acknowledgement, in order
    this.margins = true; // the page's scroll margins are set, as far as is known
    this.gone = false;
    this.queueLimit = PAGE_WINDOW + TELL_QUEUE_LIMIT;
  }

  tell(message) {
    if (this.ws.readyState !== WebSocket.OPEN) return;
    if (this.ws.bufferedAmount > this.queueLimit) return this.ws.terminate();
    const text = JSON.stringify(message);
    if (message.t === 'hello') this.queueLimit += Buffer.byteLength(text);
    this.ws.send(text);
  }

  // The Reader's sink. The bytes count as taken once the page acknowledged
  // them and the socket has passed them on to the kernel, whichever is later.
  data(bytes, taken) {
    let waiting = 2;
    const settle = () => --waiting === 0 && taken();
    const end = this.reader.offset;
    this.unacked.push(() => {
      this.answers?.pageDrew(this, end);
      settle();
    });
    this.ws.send(bytes, { binary: true }, settle);
  }

  size(cols, rows) {
    this.tell({ t: 'size', cols, rows });
  }

  // Lines may be passed over while the page's scroll margins are the whole
  // screen; as many as its screen (at its largest) and scrollback hold are kept.
  linesKept() {
    if (this.margins) return 0;
    const { session } = this;
    const rows = Math.max(session.rows, ...session.sizes.map((size) => size.rows));
    return session.scrollback + rows + 1;
  }

  pass(bytes, pen) {
    this.tell({ t: 'pass', bytes, pen });
  }

  skip(bytes) {
    const to = this.reader.offset;
    this.answers?.pageSkipped(this, to - bytes, to);
    this.tell({ t: 'skip', bytes, marker: skipMarker(bytes) });
  }

  end() {
    this.tell({ t: 'end' });
  }

  failed(err) {
    this.tell({ t: 'notice', text: `cannot read the output: ${err.message}` });
  }

  async start(sharePath) {
    const { session } = this;
    const snap = await session.model.snapshot();
    if (this.gone) return;
    this.margins = snap.margins;
    // The owner's page answers the queries in what it draws from here on.
    if (this.role === 'owner') {
      this.answers = session.model.answers;
      this.answers.pageFrom(this, snap.offset);
    }
    this.tell({
      t: 'hello',
      role: this.role,
      cols: snap.cols,
      rows: snap.rows,
      screen: snap.screen,
      offset: snap.offset,
      scrollback: session.scrollback,
      ...(this.role === 'owner'
        ? {
            share: `${sharePath}#key=${session.viewKey}`,
            viewers: session.viewerCount(),
            recording: session.timing !== null,
          }
        : {}),
    });
    this.reader = new Reader(session.transcript, snap.offset, this, {
      sizes: session.sizes,
      nextSize: snap.nextSize,
      window: PAGE_WINDOW,
      chunk: PAGE_CHUNK,
      skipSeconds: SKIP_SECONDS,
    });
  }

  received(data, isBinary) {
    if (isBinary) return this.role === 'owner' && this.typed(data);
    const message = parseMessage(data);
    if (message?.t === 'ack') {
      this.margins = message.margins === true;
      this.unacked.shift()?.();
    } else if (message?.t === 'size' && this.role === 'owner')
      this.session.resize(message.cols, message.rows);
  }

  typed(bytes) {
    if (!this.session.type(bytes) && !this.session.appEnded)
      this.tell({
        t: 'notice',
        text: 'the application is not reading its input; keys were dropped',
      });
  }

  closed() {
    this.gone = true;
    this.answers?.pageLeft(this);
    this.reader?.close();
    this.session.detach(this);
  }
}

// A text message as an object with a string `t`, or null for anything else.
function parseMessage(data) {
  let message;
  try {
    message = JSON.parse(data.toString());
  } catch {
    return null;
  }
  return isObject(message) && typeof message.t === 'string' ? message : null;
}

// `gate`: lib/auth.js's gate of the server; `prove(socket)`: the connection
// showed a secret (lib/admission.js); `sessionPath(kind, id)`: a session's path.
function makeLive({ table, gate, prove, log, sessionPath }) {
  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: 64 * 1024,
    perMessageDeflate: false,
  });
  const pinger = setInterval(() => {
    for (const ws of wss.clients) {
      if (!ws.answered) ws.terminate();
      ws.answered = false;
      ws.ping();
    }
  }, PING_MS).unref();

  // Waits for the first message; `then(who, session)` once it showed a secret.
  // `user`: the proxy's user (null with the token's gate), whose sessions alone
  // are there for it.
  function awaitCredential(ws, id, user, then) {
    const refuse = (why) => ws.close(...CLOSE[why]);
    const timer = setTimeout(() => refuse('none'), AUTH_MS);
    ws.once('message', (data, isBinary) => {
      clearTimeout(timer);
      const session = table.find(id, user);
      const message = isBinary ? null : parseMessage(data);
      const who = gate.live(message, session);
      if (who === 'none') return refuse(who);
      // Ids are no secret (the process list shows them); a key of a session
      // that is gone is as good as any other there.
      if (!session) return refuse('gone');
      if (who === 'wrong') return refuse(who);
      then(who, session);
    });
    ws.once('close', () => clearTimeout(timer));
  }

  function attach(ws, socket, session, who, role) {
    // The owner's token opens a view too; a key opens nothing else.
    if (role === 'owner' && who !== 'owner') return ws.close(...CLOSE.wrong);
    if (role === 'viewer' && session.viewerCount() >= MAX_VIEWERS) return ws.close(...CLOSE.full);
    prove(socket);
    const page = new Page(session, ws, role);
    session.attach(page);
    ws.on('message', (data, isBinary) => page.received(data, isBinary));
    ws.on('close', () => page.closed());
    page.start(sessionPath('v', session.id)).catch((err) => {
      log(`session ${session.id}: cannot attach a page: ${err.message}`);
      ws.close(1011, 'cannot attach');
    });
  }

  function upgrade(req, socket, head, { id, role, user }) {
    wss.handleUpgrade(req, socket, head, (ws) => {
      // Set before anything else: the pinger and a bad frame meet every
      // connection, also one that is being refused.
      ws.answered = true;
      ws.on('pong', () => {
        ws.answered = true;
      });
      ws.on('error', () => ws.terminate());
      awaitCredential(ws, id, user, (who, session) => attach(ws, socket, session, who, role));
    });
  }

  function close() {
    clearInterval(pinger);
    for (const ws of wss.clients) ws.terminate();
  }

  return { upgrade, close };
}

module.exports = { makeLive, MAX_VIEWERS };
