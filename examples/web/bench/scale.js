'use strict';
// Many idle sessions through one server: each started as a page starts it and
// with a page's live connection attached (a WebSocket client that acknowledges
// what it gets, as the page does), then left alone. Measures the server's
// memory per session, its CPU while all are idle, the time to start each and
// to end each, and that nothing is left after the server's SIGTERM.

const fs = require('node:fs');
const { startServer, request, newSession, attach, assertNothingLeft } = require('../test/helpers');

const CLOCK_TICK_S = 0.01;
const START_CONCURRENCY = 8;
const IDLE_WINDOW_S = 10;

function rssBytes(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}

function cpuSeconds(pid) {
  const fields = fs
    .readFileSync(`/proc/${pid}/stat`, 'utf8')
    .replace(/^.*\) /, '')
    .split(' ');
  return (Number(fields[11]) + Number(fields[12])) * CLOCK_TICK_S;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

// The CPU the process `pid` uses over the next `ms`, in cores.
async function cpuOver(pid, ms) {
  const before = cpuSeconds(pid);
  const startedAt = performance.now();
  await sleep(ms);
  return (cpuSeconds(pid) - before) / ((performance.now() - startedAt) / 1000);
}

// Waits until the server's CPU time has not grown for `quietMs`, at most `maxMs`.
async function quiet(pid, quietMs = 2000, maxMs = 60000) {
  const giveUpAt = Date.now() + maxMs;
  let last = cpuSeconds(pid);
  let since = Date.now();
  while (Date.now() < giveUpAt) {
    await sleep(250);
    const now = cpuSeconds(pid);
    if (now !== last) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) return;
  }
}

// What is left in the sessions' directory, for the error.
function leftIn(server) {
  return fs
    .readdirSync(server.sessionsRoot)
    .slice(0, 3)
    .map((dir) => `${dir}: ${fs.readdirSync(`${server.sessionsRoot}/${dir}`).join(' ')}`)
    .join('; ');
}

// Runs `count` jobs, `concurrency` at a time; resolves to their results in order.
async function pool(count, concurrency, job) {
  const results = new Array(count);
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const index = next++;
      results[index] = await job(index);
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  return results;
}

// One session as its page makes it: the start, the live connection, the prompt.
async function startOne(server) {
  const startedAt = performance.now();
  const id = await newSession(server);
  const startMs = performance.now() - startedAt;
  const page = await attach(server, id);
  await page.waitForOutput('web$ ', 30000);
  return { id, page, startMs, readyMs: performance.now() - startedAt };
}

// DELETE of a session, to the end on its page and to the end in the log
// (qorvel gone after its grace pause, its files removed).
async function endOne(server, { id, page }) {
  const startedAt = performance.now();
  const res = await request(server, 'DELETE', `/sessions/${id}`, {
    headers: { Origin: server.origin },
  });
  if (res.status !== 204) throw new Error(`DELETE ${id}: ${res.status}`);
  await page.waitFor('the end', (c) => c.message('end'), 30000);
  const pageMs = performance.now() - startedAt;
  const line = `session ${id} ended`;
  while (!server.stdout.includes(line)) await sleep(20);
  return { pageMs, goneMs: performance.now() - startedAt };
}

// `started(server)` is told of the server, for a watchdog to end it.
async function measureScale({ sessions, settleSeconds, idleSeconds, started: told = () => {} }) {
  const errors = [];
  const server = await startServer(
    ['--max-sessions', String(sessions), '--linger', '600', '--', 'sh'],
    { env: { PS1: 'web$ ' } },
  );
  told(server);
  try {
    const pid = server.proc.pid;
    await quiet(pid);
    const rssBefore = rssBytes(pid);
    const startedAt = performance.now();
    const started = (
      await pool(sessions, START_CONCURRENCY, () =>
        startOne(server).catch((err) => {
          errors.push(`start: ${err.message}`);
          return null;
        }),
      )
    ).filter(Boolean);
    const startAllS = (performance.now() - startedAt) / 1000;
    // Once the starts are over, V8 collects the heap a few times to shrink it
    // (its memory reducer): once, not while idle. Counted apart.
    const settleCpu = await cpuOver(pid, settleSeconds * 1000);
    const rssIdle = rssBytes(pid);
    const windows = [];
    for (let i = 0; i < idleSeconds / IDLE_WINDOW_S; i++)
      windows.push(await cpuOver(pid, IDLE_WINDOW_S * 1000));
    const idleCpu = windows.reduce((a, b) => a + b, 0) / windows.length;
    const rssAfterIdle = rssBytes(pid);

    // Still there: a sample of them echo what they are told.
    for (const [index, session] of started.entries()) {
      if (index % Math.ceil(started.length / 10) !== 0) continue;
      session.page.type(`echo "alive $((${index} + 1))"\r`);
      await session.page
        .waitForOutput(`alive ${index + 1}\n`, 15000)
        .catch((err) => errors.push(`echo: ${err.message.slice(0, 200)}`));
    }
    if (/fetch failed|cannot/.test(server.stdout)) errors.push('the log reports failures');

    // Some end one by one through DELETE; the rest with the server's SIGTERM.
    const ending = started.slice(0, Math.min(50, Math.floor(started.length / 2)));
    const ends = await pool(ending.length, 10, (index) =>
      endOne(server, ending[index]).catch((err) => {
        errors.push(`end: ${err.message}`);
        return null;
      }),
    );
    const ended = ends.filter(Boolean);
    const signalledAt = performance.now();
    server.proc.kill('SIGTERM');
    const { signal } = await server.exited;
    const shutdownS = (performance.now() - signalledAt) / 1000;
    if (signal !== 'SIGTERM') errors.push(`the server ended by ${signal}`);
    for (const session of started) session.page.close();
    await assertNothingLeft(server, 30000).catch((err) =>
      errors.push(`${err.message}: ${leftIn(server)}`),
    );

    return {
      sessions: started.length,
      errors,
      startMs: started.map((s) => s.startMs),
      readyMs: started.map((s) => s.readyMs),
      startAllS,
      rssBefore,
      rssIdle,
      rssAfterIdle,
      perSessionBytes: (rssIdle - rssBefore) / Math.max(1, started.length),
      idleCpu,
      idleWindows: windows,
      idleSeconds,
      settleCpu,
      settleSeconds,
      endPageMs: ended.map((e) => e.pageMs),
      endGoneMs: ended.map((e) => e.goneMs),
      shutdownS,
      shutdownSessions: started.length - ended.length,
    };
  } finally {
    await server.stop();
  }
}

// The rows of the benchmark's table for a result of measureScale().
function scaleRows(r, row) {
  const MIB = 1024 * 1024;
  const ms = (xs) => `${quantile(xs, 0.5).toFixed(0)} / ${quantile(xs, 0.95).toFixed(0)}`;
  const label = `${r.sessions} idle sessions`;
  row(label, 'errors', String(r.errors.length));
  row(label, 'start: POST to 201, median / p95, ms', ms(r.startMs));
  row(label, 'start: POST to the prompt on its live connection, median / p95, ms', ms(r.readyMs));
  row(label, `all started (${START_CONCURRENCY} at a time), s`, r.startAllS.toFixed(1));
  row(
    label,
    'server memory per session (RSS growth / sessions), MiB',
    (r.perSessionBytes / MIB).toFixed(2),
  );
  row(
    label,
    'server RSS: before, all idle, after the idle window, MiB',
    [r.rssBefore, r.rssIdle, r.rssAfterIdle].map((b) => (b / MIB).toFixed(0)).join(', '),
  );
  const percent = (x) => (x * 100).toFixed(2);
  row(
    label,
    `server CPU in the ${r.settleSeconds} s after the starts (V8 shrinks its heap), % of a core`,
    percent(r.settleCpu),
  );
  row(
    label,
    `server CPU while all idle, the next ${r.idleSeconds} s, % of a core`,
    percent(r.idleCpu),
  );
  row(
    label,
    `the same in ${IDLE_WINDOW_S} s windows, min–max, %`,
    `${percent(Math.min(...r.idleWindows))}–${percent(Math.max(...r.idleWindows))}`,
  );
  row(label, 'end: DELETE to the end on its page, median / p95, ms', ms(r.endPageMs));
  row(label, 'end: DELETE to qorvel gone and its files removed, median / p95, ms', ms(r.endGoneMs));
  row(
    label,
    `SIGTERM to the server's exit with ${r.shutdownSessions} sessions, s`,
    r.shutdownS.toFixed(1),
  );
  for (const error of r.errors.slice(0, 5)) console.log(`  error: ${error}`);
}

module.exports = { measureScale, scaleRows };
