'use strict';
// A person at a page in Debian's Chromium: the browser's flags, the terminal
// as the page holds it, and typing a command and reading its output.

const fs = require('node:fs');
const path = require('node:path');
const { waitFor } = require('./helpers');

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
// line of its own after the output marks the end.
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

async function statusText(page) {
  return page.locator('#status').textContent();
}

module.exports = {
  CHROMIUM_FLAGS,
  findChromium,
  readScreen,
  waitForScreen,
  showsPrompt,
  typeLine,
  run,
  stty,
  statusText,
};
