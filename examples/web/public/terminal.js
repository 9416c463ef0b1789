'use strict';
// The page of one session. The owner's page (`/` or `/new`, then `/s/<id>`,
// all under the server's base path, a session's path with the server's id
// when it has one) fits the terminal to the window, starts the session at that
// size and types into it; a viewer's page (`/v/<id>`) shows the same output
// read-only, at the session's size. Output comes over one WebSocket: first the server's serialized screen
// and scrollback, then the raw transcript bytes from where that screen ends.
// Every binary message is acknowledged once xterm.js has taken it, which is
// what lets the server send no faster than this page draws.
//
// The secret (the owner's token, or a read-only link's key) comes once in the
// address's fragment, `#token=...` or `#key=...`, which the browser sends to
// no server. The tab keeps it in its session storage, which belongs to this
// origin (the port included) and this tab alone, and the page presents it
// itself, to this server only: no cookie, which would go to every port.
// Behind a proxy that names its users the owner needs no token: the proxy's
// own credentials, which the browser sends, say who it is.

(() => {
  const proxied = document.querySelector('meta[name="qorvel-gate"]')?.content === 'proxy';
  const basePath = new URL(document.baseURI).pathname;
  const [, kind, sessionId] =
    /^(?:[a-z0-9-]+\/)?([sv])\/([0-9a-f]{32})$/.exec(location.pathname.slice(basePath.length)) ||
    [];
  const role = kind === 'v' ? 'viewer' : 'owner';
  let id = sessionId;
  const secret = takeSecret();
  const RECONNECT_MS = [250, 500, 1000, 2000, 4000];
  const INPUT_QUEUE_LIMIT = 65536; // keys typed while the connection is down
  const KEYS_MESSAGE_MAX = 16384;

  // The fragment's secret moves into the tab's storage and out of the
  // address bar; a reload finds it there.
  function takeSecret() {
    if (proxied && role === 'owner') return { name: 'token', slot: null, value: null };
    const name = role === 'owner' ? 'token' : 'key';
    const slot = role === 'owner' ? 'qorvel.token' : `qorvel.key.${id}`;
    const given = new URLSearchParams(location.hash.slice(1)).get(name);
    if (location.hash) history.replaceState(null, '', location.pathname);
    let kept = given;
    try {
      if (given) sessionStorage.setItem(slot, given);
      else kept = sessionStorage.getItem(slot);
    } catch {
      // Storage is off: the secret lives as long as this page.
    }
    return { name, slot, value: kept };
  }

  function forgetSecret() {
    try {
      sessionStorage.removeItem(secret.slot);
    } catch {
      // Nothing was kept.
    }
  }

  const NO_SECRET =
    role === 'owner'
      ? 'open the address the server printed (it ends in #token=…)'
      : 'open the read-only link as it was given (it ends in #key=…)';

  const $ = (name) => document.getElementById(name);
  document.body.classList.add(role);
  const term = new Terminal({
    allowProposedApi: true,
    scrollback: 1000,
    disableStdin: role === 'viewer',
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  // The widths of the C library's wcwidth() for emoji and CJK, so the page and
  // the application agree on every column.
  term.loadAddon(new Unicode11Addon.Unicode11Addon());
  term.unicode.activeVersion = '11';
  adaptTerminal();
  term.open($('terminal'));
  term.focus();
  const PAGE_TITLE = document.title;
  term.onTitleChange((title) => {
    document.title = title || PAGE_TITLE;
  });

  // What the page's terminal does otherwise than xterm.js by default, as
  // the server's copy of the screen does too (lib/terminal-state.js says why):
  // a line feed also returns the cursor, whatever the new-line mode; and a
  // switch between 80 and 132 columns clears the screen, not the size.
  function adaptTerminal() {
    const handler = term._core._inputHandler;
    handler._parser.setExecuteHandler('\n', () => {
      handler.carriageReturn();
      return handler.lineFeed();
    });
    for (const final of ['h', 'l'])
      term.parser.registerCsiHandler({ prefix: '?', final }, (params) => {
        if (params.includes(3)) {
          handler.cursorPosition({ params: [1, 1], length: 2 });
          handler.eraseInDisplay({ params: [2], length: 1 });
        }
        return false;
      });
  }

  const encoder = new TextEncoder();
  const state = {
    connected: false,
    ended: false,
    skipped: 0,
    passed: 0,
    clipped: false,
    offset: 0, // how far into the transcript the terminal has drawn
    sessionCols: 0,
    sessionRows: 0,
    hellos: 0,
  };
  // For the tests and the benchmark: `tap`, when set, sees every output chunk.
  window.qorvel = { term, state, tap: null };
  let ws = null;
  let attempts = 0;
  let queued = [];

  function showStatus(text, className = '') {
    $('status').textContent = text;
    $('status').className = className;
  }

  function showNotice(text) {
    $('notice').textContent = text;
  }

  function sizeText() {
    return `${state.sessionCols}×${state.sessionRows}`;
  }

  function showRunning() {
    if (role === 'owner') return showStatus(`session running · ${sizeText()}`);
    showStatus(
      `read-only view · ${sizeText()}${state.clipped ? ' · clipped to the window, following the cursor' : ''}`,
    );
  }

  // A viewer's window may be smaller than the owner's: it then shows the
  // part of the screen around the cursor, as much as it takes to see it, and
  // says so.
  let following = false;
  function followCursor() {
    if (role !== 'viewer' || following) return;
    following = true;
    requestAnimationFrame(() => {
      following = false;
      const box = $('terminal');
      const screen = box.querySelector('.xterm-screen');
      if (!screen || state.ended) return;
      const clipped =
        screen.offsetWidth > box.clientWidth + 1 || screen.offsetHeight > box.clientHeight + 1;
      if (clipped !== state.clipped) {
        state.clipped = clipped;
        if (state.connected) showRunning();
      }
      if (!clipped) return;
      const { cursorX, cursorY } = term.buffer.active;
      const cellWidth = screen.offsetWidth / term.cols;
      const cellHeight = screen.offsetHeight / term.rows;
      box.scrollTop = shownFrom(box.scrollTop, box.clientHeight, cursorY * cellHeight, cellHeight);
      box.scrollLeft = shownFrom(box.scrollLeft, box.clientWidth, cursorX * cellWidth, cellWidth);
    });
  }

  // The least scroll from `from` that shows [at, at + size) in `length`.
  function shownFrom(from, length, at, size) {
    if (at < from) return at;
    if (at + size > from + length) return at + size - length;
    return from;
  }
  if (role === 'viewer') term.onWriteParsed(followCursor);

  // The owner's terminal follows the window; the session follows the terminal.
  function fitToWindow() {
    if (role !== 'owner' || state.ended) return;
    fit.fit();
    if (state.connected && (term.cols !== state.sessionCols || term.rows !== state.sessionRows)) {
      state.sessionCols = term.cols;
      state.sessionRows = term.rows;
      ws.send(JSON.stringify({ t: 'size', cols: term.cols, rows: term.rows }));
      showRunning();
    }
  }

  let fitTimer = null;
  new ResizeObserver(() => {
    clearTimeout(fitTimer);
    fitTimer = setTimeout(fitToWindow, 30);
    followCursor();
  }).observe($('terminal'));

  function sendKeys(bytes) {
    if (role !== 'owner' || state.ended) return;
    // A large paste goes in pieces: the server refuses messages over 64 KiB.
    for (let at = 0; at < bytes.length; at += KEYS_MESSAGE_MAX) {
      const piece = bytes.subarray(at, at + KEYS_MESSAGE_MAX);
      if (state.connected) ws.send(piece);
      else if (queued.reduce((n, b) => n + b.length, 0) < INPUT_QUEUE_LIMIT) queued.push(piece);
    }
  }

  term.onData((text) => sendKeys(encoder.encode(text)));
  // Some mouse reports are bytes above 127 that are not UTF-8.
  term.onBinary((text) => sendKeys(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));

  function reportEnd() {
    if (state.ended) return;
    state.ended = true;
    term.write('\r\n\x1b[33m[session ended]\x1b[0m\r\n');
    term.options.disableStdin = true;
    showStatus('session ended', 'ended');
  }

  function resizeAfterWhatCameBefore(cols, rows) {
    state.sessionCols = cols;
    state.sessionRows = rows;
    term.write('', () => {
      term.resize(cols, rows);
      if (role === 'owner') fitToWindow();
      followCursor();
    });
  }

  function onHello(message) {
    state.hellos++;
    state.connected = true;
    attempts = 0;
    state.sessionCols = message.cols;
    state.sessionRows = message.rows;
    state.offset = message.offset;
    term.reset();
    term.options.scrollback = message.scrollback;
    term.resize(message.cols, message.rows);
    term.write(message.screen);
    showRunning();
    if (message.share) {
      const link = new URL(message.share, location.href).href;
      $('share-link').href = link;
      $('share-link').textContent = link;
      $('share').hidden = false;
    }
    if (message.viewers !== undefined) onViewers(message.viewers);
    $('recording').hidden = !message.recording;
    for (const bytes of queued.splice(0)) ws.send(bytes);
    fitToWindow();
  }

  function onViewers(viewers) {
    $('viewers').textContent = viewers === 0 ? '' : `${viewers} watching`;
    state.viewers = viewers;
  }

  // The server's marker is what its own copy of the screen shows too.
  function onSkip({ bytes, marker }) {
    state.skipped += bytes;
    state.offset += bytes;
    term.write(marker);
    showNotice(`skipped ${(state.skipped / 1048576).toFixed(1)} MiB of output to keep up`);
  }

  // The server passes over lines only while the scroll margins are the
  // whole screen (lib/drop.js); it learns so with each acknowledgement.
  function marginsSet() {
    const buffer = term._core.buffer;
    return buffer.scrollTop !== 0 || buffer.scrollBottom !== term.rows - 1;
  }

  // Lines that would have scrolled out of the scrollback anyway: only the pen
  // they leave is written.
  function onPass({ bytes, pen }) {
    state.offset += bytes;
    state.passed += bytes;
    term.write(pen);
  }

  function onText(data) {
    const message = JSON.parse(data);
    if (typeof message !== 'object' || message === null) return;
    if (message.t === 'hello') onHello(message);
    else if (message.t === 'size') resizeAfterWhatCameBefore(message.cols, message.rows);
    else if (message.t === 'skip') onSkip(message);
    else if (message.t === 'pass') onPass(message);
    else if (message.t === 'viewers') onViewers(message.viewers);
    else if (message.t === 'end') term.write('', reportEnd);
    else if (message.t === 'notice') showNotice(message.text);
  }

  // The session's own path plus /live, over TLS when the page came over it.
  function liveUrl() {
    const url = new URL(`${location.pathname}/live`, location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    return url.href;
  }

  function connect() {
    const socket = new WebSocket(liveUrl());
    socket.binaryType = 'arraybuffer';
    ws = socket;
    socket.onopen = () =>
      socket.send(
        JSON.stringify({ t: 'auth', ...(secret.value ? { [secret.name]: secret.value } : {}) }),
      );
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') return onText(event.data);
      const bytes = new Uint8Array(event.data);
      window.qorvel.tap?.(bytes);
      term.write(bytes, () => {
        state.offset += bytes.length;
        if (socket.readyState === WebSocket.OPEN)
          socket.send(marginsSet() ? '{"t":"ack","margins":true}' : '{"t":"ack"}');
      });
    };
    socket.onclose = (event) => {
      state.connected = false;
      if (state.ended) return;
      if (event.code === 4404) return showStatus('no such session (it ended a while ago)', 'ended');
      // A page without a secret never connects, so 4401 means that it came
      // too late (a loaded machine): that is worth another try, 4403 is not.
      if (event.code === 4403) {
        forgetSecret();
        return showStatus(`not let in: ${NO_SECRET}`, 'ended');
      }
      if (event.code === 4429)
        return showStatus('this session has as many viewers as it takes', 'ended');
      const wait = RECONNECT_MS[Math.min(attempts++, RECONNECT_MS.length - 1)];
      showStatus('connection lost; reconnecting…', 'ended');
      setTimeout(connect, wait);
    };
  }

  // The terminal's size once the page's layout has settled (the fonts, the
  // bar under the terminal), so that the session starts at the size it keeps.
  async function settledSize() {
    await document.fonts?.ready;
    // Two frames: the layout is done. A tab in the background draws no frame.
    await new Promise((resolve) => {
      requestAnimationFrame(() => requestAnimationFrame(resolve));
      setTimeout(resolve, 500);
    });
    fit.fit();
    return { cols: term.cols, rows: term.rows };
  }

  async function startSession() {
    const size = await settledSize();
    const res = await fetch('sessions', {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        ...(proxied ? {} : { Authorization: `Bearer ${secret.value}` }),
      },
      body: JSON.stringify(size),
    });
    if (res.status === 403) forgetSecret();
    if (res.status === 401 || res.status === 403)
      throw Object.assign(new Error(NO_SECRET), { refused: true });
    if (!res.ok) throw new Error((await res.text()).trim());
    const started = await res.json();
    id = started.id;
    history.replaceState(null, '', started.path);
  }

  $('share-copy').onclick = () => navigator.clipboard?.writeText($('share-link').href);

  // The session's recording (the owner's alone): played in a tab of its own,
  // which takes a copy of this tab's storage and so the token, or downloaded
  // through a request that brings the token.
  const sessionPath = (kind) => location.pathname.replace(/\/s\/([0-9a-f]{32})$/, `/${kind}/$1`);
  $('recording-play').onclick = () => window.open(sessionPath('r'), '_blank');
  $('recording-download').onclick = async () => {
    const res = await fetch(`${sessionPath('sessions')}/recording`, {
      headers: proxied ? {} : { Authorization: `Bearer ${secret.value}` },
    });
    if (!res.ok) return showNotice(`no recording: ${(await res.text()).trim()}`);
    const link = document.createElement('a');
    link.href = URL.createObjectURL(await res.blob());
    link.download = `qorvel-${id}.cast`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  };

  if (!secret.value && !proxied) showStatus(`not let in: ${NO_SECRET}`, 'ended');
  else if (id) {
    if (role === 'owner') fit.fit();
    connect();
  } else if (role === 'owner') {
    startSession().then(connect, (err) =>
      showStatus(
        err.refused ? `not let in: ${err.message}` : `cannot start a session: ${err.message}`,
        'ended',
      ),
    );
  }
})();
