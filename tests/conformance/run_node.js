#!/usr/bin/env node
'use strict';
// Runs the conformance scenarios against the session program through the Node
// client.
//
//   run_node.js --program QORVEL [--scenarios FILE] [--facts FILE] [--only NAME]...
//
// Prints one line per scenario (ok, skipped or FAILED with the step and why).
// Status 0 when none failed, 77 when every scenario was skipped, 1 when one failed.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { setTimeout: sleep } = require('node:timers/promises');
const qorvel = require('../../clients/node');

const SKIP_STATUS = 77;

class Failed extends Error {}
class Skipped extends Error {}

function seqOutput(first, last) {
  const lines = [];
  for (let n = first; n <= last; n++) lines.push(`${n}\n`);
  return Buffer.from(lines.join(''));
}

function holePrefix(size, limit, chunk) {
  return limit ? Math.floor(Math.max(0, size - limit) / chunk) * chunk : 0;
}

function parseLimit(text) {
  const units = { K: 2 ** 10, M: 2 ** 20, G: 2 ** 30 };
  const unit = units[text.slice(-1)];
  return unit ? Number(text.slice(0, -1)) * unit : Number(text);
}

function firstDifference(got, wanted) {
  let at = 0;
  while (at < got.length && at < wanted.length && got[at] === wanted[at]) at++;
  return `${got.length} bytes where ${wanted.length} were wanted, first difference at ${at}`;
}

// Whether the session program knows `variable`: it refuses a bad value of it
// before it makes anything (here, in a directory that does not exist).
function refusesBadValue(program, variable) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-probe-'));
  try {
    const ran = spawnSync(program, [path.join(scratch, 'missing', 'probe'), 'true'], {
      env: { ...process.env, [variable]: 'bogus' },
      stdio: ['ignore', 'ignore', 'pipe'],
      timeout: 10000,
    });
    return String(ran.stderr).includes(variable);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

const storedSize = (paths) => fs.statSync(paths.buf).size;

// One scenario's run: its scratch directory, the sessions it started, its steps.
class Scenario {
  constructor(program, chunk, scratch) {
    this.program = program;
    this.chunk = chunk;
    this.scratch = scratch;
    this.sessions = new Map();
    this.limits = new Map();
    this.located = new Map();
  }

  paths(name) {
    return this.located.get(name) ?? new qorvel.SessionPaths(path.join(this.scratch, name));
  }

  async run(step) {
    const action = this[`do_${step.do}`];
    if (!action) throw new Failed(`no such step ${step.do}`);
    await action.call(this, step);
  }

  async do_start(step) {
    const name = step.session;
    let session;
    let paths;
    try {
      paths = step.by_name ? await qorvel.locateSession(name) : this.paths(name);
      session = await qorvel.startSession(paths, step.app, {
        program: this.program,
        size: step.size,
        idleLimit: step.idle_limit,
        bufLimit: step.buf_limit,
        timing: step.timing,
      });
    } catch (err) {
      if (!(err instanceof qorvel.ClientError)) throw err;
      if (step.error !== undefined && err.message.includes(step.error)) return;
      throw new Failed(`the start failed: ${err.message}`);
    }
    this.sessions.set(name, session);
    this.located.set(name, paths);
    this.limits.set(name, parseLimit(step.buf_limit ?? '0'));
    if (step.error !== undefined)
      throw new Failed(`the start succeeded; wanted a failure with ${JSON.stringify(step.error)}`);
  }

  async do_fetch_until(step) {
    const paths = this.paths(step.session);
    const wanted = Buffer.from(step.text);
    const deadline = Date.now() + step.within_ms;
    let joined = Buffer.alloc(0);
    while (!joined.includes(wanted)) {
      const left = deadline - Date.now();
      if (left <= 0)
        throw new Failed(`no ${JSON.stringify(step.text)} within ${step.within_ms} ms`);
      const got = await qorvel.fetchBatch(paths, {
        timeoutMs: Math.min(left, qorvel.protocol.FETCH_LIMIT_MS),
      });
      if (got.status === 'gone') throw new Failed(`the session went before ${step.text}`);
      joined = Buffer.concat([joined, got.bytes]);
    }
  }

  async do_type_until(step) {
    const paths = this.paths(step.session);
    const wanted = Buffer.from(step.until);
    const deadline = Date.now() + step.within_ms;
    let joined = Buffer.alloc(0);
    while (!joined.includes(wanted)) {
      if (Date.now() >= deadline)
        throw new Failed(`no ${JSON.stringify(step.until)} within ${step.within_ms} ms`);
      if (!(await qorvel.typeBytes(paths, step.text)))
        throw new Failed('the session did not take the typed bytes');
      const answerBy = Date.now() + 1000;
      while (!joined.includes(wanted) && Date.now() < answerBy) {
        const got = await qorvel.fetchBatch(paths, {
          timeoutMs: Math.max(0, answerBy - Date.now()),
        });
        if (got.status === 'gone') throw new Failed(`the session went before ${step.until}`);
        joined = Buffer.concat([joined, got.bytes]);
      }
    }
  }

  async do_type(step) {
    if (!(await qorvel.typeBytes(this.paths(step.session), step.text)))
      throw new Failed('the session did not take the typed bytes');
  }

  async do_size(step) {
    if (!(await qorvel.sendSize(this.paths(step.session), step.size)))
      throw new Failed('the session did not take the size');
  }

  async do_follow(step) {
    const { session: name, until } = step;
    const paths = this.paths(name);
    const limitMs = until === 'time' ? step.for_ms : step.within_ms;
    const chunks = [];
    let length = 0;
    const skips = [];
    let killText = step.kill_when_seen ? Buffer.from(step.kill_when_seen) : null;
    const follower = await qorvel.follow(this.sessions.get(name) ?? paths, {
      keepAlive: step.keep_alive,
      keepAliveIntervalMs: step.keep_alive_interval_ms,
      timeoutMs: limitMs,
    });
    for await (const event of follower) {
      if (event.type === 'skip') {
        skips.push([event.from, event.to]);
        continue;
      }
      chunks.push(event.bytes);
      length += event.bytes.length;
      if (killText && Buffer.concat(chunks).includes(killText)) {
        killText = null;
        process.kill(this.sessions.get(name).pid, 'SIGKILL');
      }
      if (until === 'caught_up' && follower.offset >= storedSize(paths)) break;
    }
    const { finished, timedOut, offset } = follower;
    if (until === 'finished' && !finished)
      throw new Failed(`the session had not ended within ${limitMs} ms`);
    if (until === 'time' && !timedOut)
      throw new Failed(`the follow ended before ${limitMs} ms (finished: ${finished})`);
    if (until === 'caught_up' && offset < storedSize(paths))
      throw new Failed(`not caught up within ${limitMs} ms (at ${offset})`);
    this.checkFollowed(name, step.expect ?? {}, Buffer.concat(chunks, length), skips, finished);
  }

  checkFollowed(name, expect, data, skips, finished) {
    if (expect.kept_seq) {
      const dropped = holePrefix(storedSize(this.paths(name)), this.limits.get(name), this.chunk);
      if (JSON.stringify(skips) !== JSON.stringify([[0, dropped]]))
        throw new Failed(`skipped ${JSON.stringify(skips)}; wanted [[0, ${dropped}]]`);
      const wanted = seqOutput(...expect.kept_seq).subarray(dropped);
      if (!data.equals(wanted))
        throw new Failed(`kept bytes differ: ${firstDifference(data, wanted)}`);
    } else if (skips.length > 0) {
      throw new Failed(`skipped ${JSON.stringify(skips)} of a transcript without a bound`);
    }
    if (expect.seq) {
      const wanted = seqOutput(...expect.seq);
      if (!data.equals(wanted))
        throw new Failed(`not seq's output: ${firstDifference(data, wanted)}`);
    }
    let at = 0;
    for (const text of expect.contains ?? []) {
      const found = data.indexOf(Buffer.from(text), at);
      if (found < 0) throw new Failed(`no ${JSON.stringify(text)} (in order)`);
      at = found + Buffer.byteLength(text);
    }
    if (expect.finished !== undefined && finished !== expect.finished)
      throw new Failed(`finished is ${finished}, wanted ${expect.finished}`);
  }

  async alive(name) {
    return qorvel.sessionAlive(this.paths(name), { mainPid: this.sessions.get(name)?.pid });
  }

  async do_expect_alive(step) {
    const alive = await this.alive(step.session);
    if (alive !== step.alive) throw new Failed(`sessionAlive says ${alive}`);
  }

  async do_expect_end(step) {
    const paths = this.paths(step.session);
    const deadline = Date.now() + step.within_ms;
    while ((await this.alive(step.session)) || fs.existsSync(paths.pid)) {
      if (Date.now() >= deadline)
        throw new Failed(`the session had not ended within ${step.within_ms} ms`);
      await sleep(50);
    }
  }

  async do_wait_stored(step) {
    const paths = this.paths(step.session);
    const deadline = Date.now() + step.within_ms;
    while (storedSize(paths) < step.bytes) {
      if (Date.now() >= deadline)
        throw new Failed(`${storedSize(paths)} bytes stored, wanted ${step.bytes}`);
      await sleep(20);
    }
  }

  async do_make(step) {
    const file = this.paths(step.session).id + step.suffix;
    if (step.kind === 'regular') fs.closeSync(fs.openSync(file, 'wx', 0o600));
    else if (step.kind === 'fifo') {
      const made = spawnSync('mkfifo', ['-m', '600', file]);
      if (made.status !== 0) throw new Failed(`mkfifo ${file} failed`);
    } else if (step.kind === 'directory') fs.mkdirSync(file, { mode: 0o700 });
    else if (step.kind === 'symlink') fs.symlinkSync(path.join(this.scratch, 'nowhere'), file);
    else throw new Failed(`no such kind ${step.kind}`);
  }

  async call(step) {
    const paths = step.session ? this.paths(step.session) : null;
    switch (step.call) {
      case 'type':
        return qorvel.typeBytes(paths, 'x', { timeoutMs: 3000 });
      case 'size':
        return qorvel.sendSize(paths, { columns: 80, rows: 24 });
      case 'fetch':
        return (await qorvel.fetchBatch(paths, { timeoutMs: 3000 })).status !== 'gone';
      case 'follow':
        (await qorvel.follow(paths, { keepAlive: false })).close();
        return true;
      case 'check':
        return qorvel.checkSessionFiles(paths);
      case 'timing':
        return qorvel.readTiming(paths.time);
      case 'locate':
        return qorvel.locateSession(step.name);
      case 'list':
        return qorvel.listSessions(await qorvel.ensureUserSessionDir());
      default:
        throw new Failed(`no such call ${step.call}`);
    }
  }

  async do_expect_error(step) {
    try {
      await this.call(step);
    } catch (err) {
      if (!(err instanceof qorvel.ClientError)) throw err;
      if (!err.message.includes(step.contains))
        throw new Failed(`${step.call}: ${err.message}; wanted ${JSON.stringify(step.contains)}`);
      return;
    }
    throw new Failed(
      `${step.call} succeeded; wanted an error with ${JSON.stringify(step.contains)}`,
    );
  }

  async do_expect_gone(step) {
    if (await this.call(step)) throw new Failed(`${step.call} did not find the session gone`);
  }

  async do_user_dir(step) {
    const owner = spawnSync('id', ['-u', step.owner], { encoding: 'utf8' });
    const group = spawnSync('id', ['-g', step.owner], { encoding: 'utf8' });
    if (owner.status !== 0) throw new Failed(`no user ${step.owner}`);
    const dir = qorvel.userSessionDirPath();
    fs.mkdirSync(dir, { mode: 0o700 });
    fs.chownSync(dir, Number(owner.stdout), Number(group.stdout));
  }

  async do_list(step) {
    const found = await qorvel.listSessions(await qorvel.ensureUserSessionDir());
    const names = found.map((info) => info.paths.name);
    if (JSON.stringify(names) !== JSON.stringify(step.names))
      throw new Failed(`listed ${JSON.stringify(names)}, wanted ${JSON.stringify(step.names)}`);
    for (const info of found)
      if (!(info.pid > 0) || !info.application.includes(step.application))
        throw new Failed(`${info.paths.name}: pid ${info.pid}, application ${info.application}`);
    const mode = fs.statSync(qorvel.userSessionDirPath()).mode & 0o777;
    if (mode !== 0o700) throw new Failed(`the per-user directory has mode ${mode.toString(8)}`);
  }

  // The capture writes a block's line just after the block.
  async timingWhenComplete(paths) {
    const deadline = Date.now() + 2000;
    for (;;) {
      const entries = await qorvel.readTiming(paths.time);
      const total = entries.reduce((sum, entry) => sum + entry.length, 0);
      const stored = storedSize(paths);
      if (total === stored) return entries;
      if (Date.now() >= deadline)
        throw new Failed(`the timing file's lengths sum to ${total}, the transcript has ${stored}`);
      await sleep(20);
    }
  }

  async do_expect_timing(step) {
    const entries = await this.timingWhenComplete(this.paths(step.session));
    if (entries.length < step.min_entries)
      throw new Failed(`${entries.length} timing lines, wanted at least ${step.min_entries}`);
    const first = entries.find((entry) => entry.length > 0).time;
    for (const [offset, low, high] of step.byte_times_ms) {
      const entry = entries.find((e) => e.offset <= offset && offset < e.offset + e.length);
      const after = (entry.time - first) * 1000;
      if (!(after >= low && after <= high))
        throw new Failed(
          `byte ${offset} came ${Math.round(after)} ms after the first, not ${low}..${high}`,
        );
    }
  }

  async do_expect_asciicast(step) {
    const { session: name, expect } = step;
    const paths = this.paths(name);
    await this.timingWhenComplete(paths);
    const parts = [];
    await qorvel.exportSession(this.sessions.get(name) ?? paths, (text) => parts.push(text), {
      size: step.size,
      resizes: step.resizes,
    });
    const lines = parts
      .join('')
      .split('\n')
      .filter((line) => line !== '')
      .map((line) => JSON.parse(line));
    checkRecording(lines, step.size, step.resizes);
    const text = lines
      .slice(1)
      .filter((event) => event[1] === 'o')
      .map((event) => event[2])
      .join('');
    let wanted = expect.text;
    if (expect.kept_seq) {
      const dropped = holePrefix(storedSize(paths), this.limits.get(name), this.chunk);
      if ((lines[0].skipped_bytes ?? 0) !== dropped)
        throw new Failed(`header ${JSON.stringify(lines[0])}: wanted skipped_bytes ${dropped}`);
      wanted = seqOutput(...expect.kept_seq)
        .subarray(dropped)
        .toString('utf8');
    }
    if (text !== wanted)
      throw new Failed(`the recording's text differs: ${JSON.stringify(text.slice(0, 80))}...`);
  }

  async cleanup() {
    for (const session of this.sessions.values()) {
      const app = await session.appPid();
      for (const group of [app, session.pid]) {
        try {
          if (group) process.kill(-group, 'SIGKILL');
        } catch {
          // gone already
        }
      }
      await session.wait({ timeoutMs: 5000 });
    }
    fs.rmSync(this.scratch, { recursive: true, force: true });
  }
}

function checkRecording(lines, size, resizes) {
  const header = lines[0];
  if (header.version !== 2 || `${header.width}x${header.height}` !== size)
    throw new Failed(`header ${JSON.stringify(header)}: wanted version 2 and size ${size}`);
  const times = lines.slice(1).map((event) => event[0]);
  if (times.some((time, i) => i > 0 && time < times[i - 1]))
    throw new Failed("the events' times go back");
  const got = lines
    .slice(1)
    .filter((event) => event[1] === 'r')
    .map((event) => [event[0], event[2]]);
  const same =
    got.length === resizes.length &&
    got.every(
      ([time, what], i) => Math.abs(time - resizes[i][0]) <= 1e-6 && what === resizes[i][1],
    );
  if (!same) throw new Failed(`resizes ${JSON.stringify(got)}, wanted ${JSON.stringify(resizes)}`);
}

async function runScenario(scenario, program, chunk, support) {
  for (const need of scenario.needs ?? []) {
    if (need === 'root' && process.geteuid() !== 0)
      throw new Skipped('needs root (a directory of another user is made with chown)');
    if ((need === 'buf_limit' || need === 'timing') && !support[need])
      throw new Skipped(
        `the session program does not support ${need === 'buf_limit' ? 'QORVEL_BUF_LIMIT' : 'QORVEL_TIMING'}`,
      );
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-conformance-'));
  const runtime = path.join(scratch, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  process.env.XDG_RUNTIME_DIR = runtime;
  const run = new Scenario(program, chunk, scratch);
  try {
    for (const [index, step] of scenario.steps.entries()) {
      try {
        await run.run(step);
      } catch (err) {
        const what = err instanceof Failed ? err.message : `client error: ${err.message}`;
        if (!(err instanceof Failed) && !(err instanceof qorvel.ClientError)) throw err;
        throw new Failed(`step ${index + 1} (${step.do}): ${what}`);
      }
    }
  } finally {
    await run.cleanup();
  }
}

async function main() {
  const here = __dirname;
  const { values } = parseArgs({
    options: {
      program: { type: 'string' },
      scenarios: { type: 'string', default: path.join(here, 'scenarios.json') },
      facts: { type: 'string', default: path.join(here, 'facts.sample.json') },
      only: { type: 'string', multiple: true, default: [] },
    },
  });
  if (!values.program) {
    console.error('usage: run_node.js --program QORVEL [--scenarios FILE] [--only NAME]...');
    return 2;
  }
  const { scenarios } = JSON.parse(fs.readFileSync(values.scenarios, 'utf8'));
  const chunk = JSON.parse(fs.readFileSync(values.facts, 'utf8')).buf_chunk;
  const chosen = scenarios.filter((s) => values.only.length === 0 || values.only.includes(s.name));
  if (values.only.length > 0 && chosen.length !== new Set(values.only).size) {
    console.error(`no such scenario among ${values.only.join(', ')}`);
    return 1;
  }
  const support = {
    buf_limit: refusesBadValue(values.program, 'QORVEL_BUF_LIMIT'),
    timing: refusesBadValue(values.program, 'QORVEL_TIMING'),
  };
  let failed = 0;
  let skipped = 0;
  for (const scenario of chosen) {
    const started = performance.now();
    try {
      await runScenario(scenario, values.program, chunk, support);
      console.log(`ok ${scenario.name} (${((performance.now() - started) / 1000).toFixed(1)} s)`);
    } catch (err) {
      if (err instanceof Skipped) {
        skipped += 1;
        console.log(`skipped ${scenario.name}: ${err.message}`);
      } else if (err instanceof Failed) {
        failed += 1;
        console.log(`FAILED ${scenario.name}: ${err.message}`);
      } else throw err;
    }
  }
  if (failed > 0) return 1;
  return skipped === chosen.length ? SKIP_STATUS : 0;
}

main().then(
  (status) => {
    process.exitCode = status;
  },
  (err) => {
    console.error(err);
    process.exitCode = 1;
  },
);
