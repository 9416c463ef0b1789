'use strict';
// One page's live connection to a session, over a WebSocket.
//
// Server to page:
//   binary                          transcript bytes, in order
//   {"t":"hello", role, cols, rows, screen, scrollback, share?, viewers?}
//                                   first: the screen model's serialized screen
//                                   and scrollback; the bytes that follow start
//                                   where it ends
//   {"t":"size", cols, rows}        the terminal was resized at this point
//   {"t":"skip", bytes, marker}     this many bytes were passed over (a flood);
//                                   the page writes the marker in their place
//   {"t":"viewers", viewers}        (owner) how many read-only pages watch
//   {"t":"end"}                     the application exited; nothing follows
//   {"t":"notice", text}            something the person should know
// Page to server:
//   {"t":"ack"}                     one binary message has been drawn
//   binary                          (owner) keystrokes
//   {"t":"size", cols, rows}        (owner) the page's terminal size changed
//
// Flow control: the server sends at most PAGE_WINDOW bytes that the page has
// not acknowledged, so it never runs further ahead than the page can draw, and
// a page that falls a second of its own drawing behind skips (lib/follow.js).

const { WebSocketServer, WebSocket } = require('ws');
const { Reader, skipMarker } = require('./follow');

const PAGE_WINDOW = 1024 * 1024;
const SKIP_SECONDS = 1;
const PING_MS = 20000; // a page that stopped answering is let go

class Page {
  constructor(session, ws, role) {
    this.session = session;
    this.ws = ws;
    this.role = role;
    this.unacked = []; // the `taken` callbacks of the binary messages in flight
    this.gone = false;
  }

  tell(message) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  // The Reader's sink.
  data(bytes, taken) {
    this.unacked.push(taken);
    this.ws.send(bytes, { binary: true });
  }

  size(cols, rows) {
    this.tell({ t: 'size', cols, rows });
  }

  skip(bytes) {
    this.tell({ t: 'skip', bytes, marker: skipMarker(bytes) });
  }

  end() {
    this.tell({ t: 'end' });
  }

  failed(err) {
    this.tell({ t: 'notice', text: `cannot read the output: ${err.message}` });
  }

  async start() {
    const { session } = this;
    const snap = await session.model.snapshot();
    if (this.gone) return;
    this.tell({
      t: 'hello',
      role: this.role,
      cols: snap.cols,
      rows: snap.rows,
      screen: snap.screen,
      scrollback: session.scrollback,
      ...(this.role === 'owner'
        ? { share: `/v/${session.id}?key=${session.viewKey}`, viewers: session.viewerCount() }
        : {}),
    });
    this.reader = new Reader(session.transcript, snap.offset, this, {
      sizes: session.sizes,
      nextSize: snap.nextSize,
      window: PAGE_WINDOW,
      skipSeconds: SKIP_SECONDS,
    });
  }

  received(data, isBinary) {
    if (isBinary) {
      if (this.role !== 'owner') return; // a viewer's keys change nothing
      if (!this.session.type(data) && !this.session.appEnded)
        this.tell({
          t: 'notice',
          text: 'the application is not reading its input; keys were dropped',
        });
      return;
    }
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (message.t === 'ack') this.unacked.shift()?.();
    else if (message.t === 'size' && this.role === 'owner')
      this.session.resize(message.cols, message.rows);
  }

  closed() {
    this.gone = true;
    this.reader?.close();
    this.session.detach(this);
  }
}

function makeLive({ table, log }) {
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

  function upgrade(req, socket, head, id, role) {
    wss.handleUpgrade(req, socket, head, (ws) => {
      // Set before anything else: the pinger and a bad frame meet every
      // connection, also one that is closing because its session is gone.
      ws.answered = true;
      ws.on('pong', () => {
        ws.answered = true;
      });
      ws.on('error', () => ws.terminate());
      const session = table.find(id);
      if (!session) return ws.close(4404, 'no such session');
      const page = new Page(session, ws, role);
      session.attach(page);
      ws.on('message', (data, isBinary) => page.received(data, isBinary));
      ws.on('close', () => page.closed());
      page.start().catch((err) => {
        log(`session ${id}: cannot attach a page: ${err.message}`);
        ws.close(1011, 'cannot attach');
      });
    });
  }

  function close() {
    clearInterval(pinger);
    for (const ws of wss.clients) ws.terminate();
  }

  return { upgrade, close };
}

module.exports = { makeLive };
