'use strict';
// The page of one session: shows its output in an 80x24 xterm.js terminal and
// sends every keystroke to it.
//
// Output comes as batches of raw bytes, one long-poll fetch at a time. A batch
// may end inside a UTF-8 character, so all batches go through one streaming
// decoder that keeps the unfinished bytes for the next one.

(() => {
  const INPUT_CHUNK = 16384; // the server's limit for one input request
  const RETRY_MS = 1000;
  const RETRIES = 3;

  const statusLine = document.getElementById('status');
  // The session delivers "\n" as it was written (no CR added), as a program
  // writing to a terminal expects it to look.
  const term = new Terminal({ cols: 80, rows: 24, convertEol: true, scrollback: 1000 });
  term.open(document.getElementById('terminal'));
  term.focus();

  const decoder = new TextDecoder('utf-8');
  const encoder = new TextEncoder();
  let sessionUrl = null;
  let ended = false;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function showStatus(text, className = '') {
    statusLine.textContent = text;
    statusLine.className = className;
  }

  function reportEnd(text) {
    if (ended) return;
    ended = true;
    term.write(decoder.decode()); // whatever an unfinished character left
    term.write(`\r\n\x1b[33m[${text}]\x1b[0m\r\n`);
    term.options.disableStdin = true;
    showStatus(text, 'ended');
  }

  async function startSession() {
    const res = await fetch('/sessions', { method: 'POST' });
    if (!res.ok) throw new Error((await res.text()).trim());
    return `/sessions/${(await res.json()).id}`;
  }

  // Fetches batches until the session ends, one request outstanding at a time.
  async function pollOutput() {
    let failures = 0;
    while (!ended) {
      let res;
      try {
        res = await fetch(`${sessionUrl}/output`, { cache: 'no-store' });
      } catch {
        if (++failures >= RETRIES) return reportEnd('connection to the server lost');
        await sleep(RETRY_MS);
        continue;
      }
      failures = 0;
      if (res.status === 200) {
        const bytes = new Uint8Array(await res.arrayBuffer());
        if (bytes.length > 0) term.write(decoder.decode(bytes, { stream: true }));
      } else if (res.status === 410 || res.status === 404) {
        return reportEnd('session ended');
      } else {
        await sleep(res.status === 409 ? 100 : RETRY_MS); // an earlier fetch still runs
      }
    }
  }

  // Keystrokes wait here while one input request is on its way, so that they
  // reach the application in the order they were typed.
  let pendingInput = new Uint8Array(0);
  let sendingInput = false;

  function queueInput(bytes) {
    if (ended || !sessionUrl) return;
    const joined = new Uint8Array(pendingInput.length + bytes.length);
    joined.set(pendingInput);
    joined.set(bytes, pendingInput.length);
    pendingInput = joined;
    if (!sendingInput) sendInput();
  }

  async function sendInput() {
    sendingInput = true;
    while (pendingInput.length > 0 && !ended) {
      const body = pendingInput.slice(0, INPUT_CHUNK);
      pendingInput = pendingInput.slice(body.length);
      try {
        const res = await fetch(`${sessionUrl}/input`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/octet-stream' },
          body,
        });
        if (res.status === 410 || res.status === 404) reportEnd('session ended');
      } catch {
        // The output loop notices a server that is gone and says so.
      }
    }
    sendingInput = false;
  }

  term.onData((text) => queueInput(encoder.encode(text)));
  // Some mouse reports are bytes above 127 that are not UTF-8.
  term.onBinary((text) => queueInput(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));

  startSession()
    .then((url) => {
      sessionUrl = url;
      showStatus('session running');
      return pollOutput();
    })
    .catch((err) => reportEnd(`cannot start a session: ${err.message}`));
})();
