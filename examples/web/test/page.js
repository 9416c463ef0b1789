'use strict';
// A person at a page in Debian's Chromium, as the browser tests share it:
// Chromium with the flags a closed network needs, the terminal as the page
// holds it, bounded waits for what it shows, typing a command and reading its
// output, and the owner's page opened as its user opens it.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { waitFor, WEB } = require('./helpers');

const RESULTS = path.join(WEB, 'test-results');
// Without the networking flags Chromium keeps trying to reach its own
// services, which a closed network refuses many times a second.
const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const PROMPT = 'web$ ';

function findChromium() {
  const candidates = [
    process.env.CHROMIUM,
    ...(process.env.PATH || '')
      .split(':')
      .flatMap((dir) => [path.join(dir, 'chromium'), path.join(dir, 'chromium-browser')]),
  ];
  const found = candidates.filter(Boolean).find((file) => fs.existsSync(file));
  if (!found)
    throw new Error('chromium is not on PATH (apt-get install chromium, or set CHROMIUM)');
  return found;
}

// The terminal as the page holds it: the visible rows, the cursor, the size.
function readScreen(page) {
  return page.evaluate(() => {
    const { term, state } = window.qorvel;
    const buffer = term.buffer.active;
    const rows = [];
    for (let y = 0; y < term.rows; y++)
      rows.push(buffer.getLine(buffer.viewportY + y)?.translateToString(true) ?? '');
    return {
      rows,
      cursorX: buffer.cursorX,
      cursorY: buffer.cursorY,
      cols: term.cols,
      termRows: term.rows,
      state,
    };
  });
}

async function waitForScreen(page, what, accept, timeoutMs = 15000) {
  let last;
  try {
    return await waitFor(
      `the screen to show ${what}`,
      async () => {
        last = await readScreen(page).catch(() => null);
        return last && accept(last.rows, last) && last;
      },
      timeoutMs,
      50,
    );
  } catch (err) {
    err.message += `\n${last ? last.rows.join('\n') : ''}`;
    throw err;
  }
}

const lastLine = (rows) => (rows.filter((row) => row.trim() !== '').pop() || '').trimEnd();
const showsPrompt = (rows) => lastLine(rows) === PROMPT.trimEnd();

async function typeLine(page, line) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

// Runs a command on a cleared screen and returns the rows of its output. A
// line of its own after the output marks the end (the typed command shows the
// mark too, but never alone on a row).
let commandsRun = 0;
async function run(page, command) {
  const mark = `--end-of-command-${++commandsRun}--`;
  await typeLine(page, `clear; ${command}; echo ${mark}`);
  const { rows } = await waitForScreen(
    page,
    `the output of ${command}`,
    (r) => r.includes(mark) && showsPrompt(r),
  );
  return rows.slice(0, rows.indexOf(mark));
}

async function stty(page) {
  const [line] = await run(page, 'stty size');
  const [rows, cols] = line.split(' ').map(Number);
  return { cols, rows };
}

// Opens the address the server printed, as its user does: the token in the
// fragment, which the page keeps and takes out of the address; the page starts
// a session and moves to /s/<id>.
// What the page sent is kept: the sizes it started sessions at (`starts`) and
// the text messages of its live connections (`messages`).
async function openOwner(context, server) {
  const page = await context.newPage();
  page.sent = { starts: [], messages: [] };
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url().endsWith('/sessions'))
      page.sent.starts.push(JSON.parse(req.postData()));
  });
  page.on('websocket', (ws) =>
    ws.on('framesent', ({ payload }) => {
      if (typeof payload === 'string') page.sent.messages.push(JSON.parse(payload));
    }),
  );
  await page.goto(`${server.url}/#token=${server.token}`);
  await waitForScreen(page, 'the prompt', showsPrompt);
  assert.match(new URL(page.url()).pathname, /^\/s\/[0-9a-f]{32}$/);
  assert.doesNotMatch(page.url(), /token/);
  await page.locator('.xterm').click();
  return page;
}

// The session's transcript, as qorvel keeps it.
function transcriptOf(server, page) {
  const id = new URL(page.url()).pathname.split('/')[2];
  const dir = server.sessionDirs().find((d) => fs.existsSync(path.join(d, `${id}_buf`)));
  return path.join(dir, `${id}_buf`);
}

// Waits until the page has drawn all that the application has written so far.
async function drawnAll(page, server) {
  const file = transcriptOf(server, page);
  await waitFor(
    'the page to draw all the output',
    async () => {
      const { offset, connected } = await page.evaluate(() => window.qorvel.state);
      return connected && offset === fs.statSync(file).size;
    },
    20000,
    50,
  );
}

async function statusText(page) {
  return page.locator('#status').textContent();
}

function launchChromium() {
  return chromium.launch({ executablePath: findChromium(), args: CHROMIUM_FLAGS, timeout: 30000 });
}

module.exports = {
  CHROMIUM_FLAGS,
  findChromium,
  RESULTS,
  PROMPT,
  launchChromium,
  readScreen,
  waitForScreen,
  lastLine,
  showsPrompt,
  typeLine,
  run,
  stty,
  statusText,
  openOwner,
  transcriptOf,
  drawnAll,
};
