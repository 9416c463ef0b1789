'use strict';
// Starting a session. The session program runs as this program's child but in a
// session (setsid) and so a process group of its own: it outlives the caller's
// terminal, and a signal to the caller's process group does not reach its
// workers. The child starts with every signal at its default and none blocked
// (libuv's spawn sees to that), standard input and output on /dev/null and
// standard error in an unlinked temporary file, so that the session program's
// own failure line can be reported without a pipe that could break later.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const protocol = require('./protocol');
const { ClientError, shown, openError } = require('./errors');
const { checkSize, formatSize } = require('./size');
const { sessionAlive, sessionReady, readSessionPid } = require('./liveness');

// How long a start waits for the new session by default: this client's own
// choice, not a protocol fact (so not among lib/protocol.js's).
const START_LIMIT_MS = 10000;
const START_STEP_MS = 10;
// After a start that timed out: how long the session program gets to clean up
// after SIGTERM (its grace pause is about five seconds) before it is killed.
const GIVE_UP_LIMIT_MS = 8000;

// A transcript bound in bytes from a count or SIZE text such as "64M" (K, M, G
// binary); 0 means no bound. A ClientError for a value the session would refuse.
function parseBufLimit(value) {
  let limit = null;
  if (Number.isSafeInteger(value)) limit = value;
  else if (typeof value === 'string') {
    const match = /^([0-9]+)([KMG]?)$/.exec(value);
    if (match) limit = Number(match[1]) * (protocol.BUF_LIMIT_UNITS[match[2]] ?? 1);
  }
  const fits = limit === 0 || (limit >= protocol.BUF_LIMIT_MIN && limit <= protocol.BUF_LIMIT_MAX);
  if (limit === null || !fits)
    throw new ClientError(
      `bad transcript limit ${shown(value)}: 0 for none, else ` +
        `${protocol.BUF_LIMIT_MIN / 2 ** 20}M to ${protocol.BUF_LIMIT_MAX / 2 ** 30}G ` +
        '(bytes, or with K, M or G)',
    );
  return limit;
}

// The bound a session started with this environment keeps; a bad value is left
// to the session program, which refuses it with its own line.
function limitFromEnvironment(text) {
  try {
    return text ? parseBufLimit(text) : 0;
  } catch {
    return 0;
  }
}

function isExecutableFile(file) {
  try {
    if (!fs.statSync(file).isFile()) return false;
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// What an exec in `dir` would run for `name`: a path with a '/' from there, a
// bare name from PATH; null when nothing.
function resolveProgram(name, dir = '.') {
  if (name.includes('/')) {
    const file = path.resolve(dir, name);
    return isExecutableFile(file) ? file : null;
  }
  for (const dir of (process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin').split(':')) {
    const candidate = path.join(dir || '.', name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return null;
}

function checkIdleLimit(idleLimit) {
  if (idleLimit === undefined) return;
  if (!Number.isInteger(idleLimit) || idleLimit < 0 || idleLimit > protocol.IDLE_LIMIT_MAX_SECONDS)
    throw new ClientError(
      `bad idle limit ${shown(idleLimit)}: whole seconds from 0 to ` +
        `${protocol.IDLE_LIMIT_MAX_SECONDS}, 0 for none`,
    );
}

function checkDirectory(dir) {
  let info;
  try {
    info = fs.statSync(dir);
  } catch (err) {
    throw openError(dir, err, 'cannot start there');
  }
  if (!info.isDirectory())
    throw new ClientError(`cannot start in ${shown(dir)}: it is not a directory`);
}

// An unlinked temporary file for the child's standard error.
function errorFile() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-start-'));
  const file = path.join(dir, 'stderr');
  const fd = fs.openSync(file, 'w+', 0o600);
  fs.unlinkSync(file);
  fs.rmdirSync(dir);
  return fd;
}

function firstLine(fd) {
  const text = Buffer.alloc(512);
  const got = fs.readSync(fd, text, 0, text.length, 0);
  return shown(text.subarray(0, got).toString('utf8').split('\n')[0]);
}

function describeEnd({ code, signal }) {
  return signal ? `was killed by ${signal}` : `exited with status ${code}`;
}

// A session this program started: `pid` is the session program's main
// process, which leads its process group. Node reaps it.
class Session {
  constructor({ paths, child, bufLimit, timing }) {
    this.paths = paths;
    this.child = child;
    this.pid = child.pid;
    this.bufLimit = bufLimit; // the transcript's bound in bytes; 0: none (or unknown)
    this.timing = timing; // whether it was asked to keep `<id>_time`
    this.ended = new Promise((resolve) =>
      child.once('exit', (code, signal) => resolve({ code, signal })),
    );
  }

  // Resolves to {code, signal} once the session program has ended. While it is
  // awaited the child keeps this program's event loop going; otherwise the
  // session does not hold this program up when it is done.
  get exited() {
    if (this.running) this.child.ref();
    return this.ended.finally(() => this.child.unref());
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // The application's pid from `<id>_pid`.
  appPid() {
    return readSessionPid(this.paths);
  }

  // Resolves to {code, signal} once it has ended, or null after `timeoutMs`.
  async wait({ timeoutMs }) {
    const cancel = new AbortController();
    const timer = sleep(timeoutMs, null, { signal: cancel.signal }).catch(() => null);
    try {
      return await Promise.race([this.exited, timer]);
    } finally {
      cancel.abort();
    }
  }

  // Asks the session to end in order: it takes its grace pause, ends the
  // application and removes its files.
  terminate(signal = 'SIGTERM') {
    if (this.running) this.child.kill(signal);
  }

  // Ends the session program and its workers at once (SIGKILL to its process
  // group); its files stay behind, the application gets the terminal's hang-up.
  kill() {
    if (!this.running) return;
    try {
      process.kill(-this.pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

// Starts `PROGRAM <paths.id> <application...>` detached, and resolves to a
// Session once it is ready, so typing and fetching can begin. Options: cwd
// (where the session program, and so the application, starts; default: this
// program's working directory; a relative id still names the files from
// here); program (default: qorvel on PATH); size
// (QORVEL_SIZE), idleLimit in seconds (QORVEL_IDLE_LIMIT, 0: never end for want
// of fetches), bufLimit (QORVEL_BUF_LIMIT: bytes or text such as "64M", 0: no
// bound), timing (QORVEL_TIMING: keep `<id>_time`), each unset: whatever this
// program's environment says; env: more entries for the session's environment
// (TERM, for instance); readyTimeoutMs (10000).
//
// Rejects with a ClientError, with nothing left running or made, when `cwd` is
// no directory, the application is empty or its first word cannot be run, a session of these
// paths is alive, an option is out of range, the session program cannot be
// found or run, it ended before it was ready (its failure line, else how it
// ended), or it was not ready in time (it is then ended with SIGTERM).
async function startSession(paths, application, options = {}) {
  const { program, size, idleLimit, bufLimit, timing, cwd, env = {} } = options;
  const readyTimeoutMs = options.readyTimeoutMs ?? START_LIMIT_MS;
  if (!Array.isArray(application) || application.length === 0)
    throw new ClientError(`no application to start in session ${shown(paths.id)}`);
  if (cwd !== undefined) checkDirectory(cwd);
  if (resolveProgram(application[0], cwd) === null)
    throw new ClientError(`cannot run ${shown(application[0])}: no such program`);
  if (await sessionAlive(paths))
    throw new ClientError(`session ${shown(paths.id)} is already running`);
  const wanted = { ...process.env, ...env };
  if (size !== undefined) wanted[protocol.SIZE_VARIABLE] = formatSize(checkSize(size));
  checkIdleLimit(idleLimit);
  if (idleLimit !== undefined) wanted[protocol.IDLE_LIMIT_VARIABLE] = String(idleLimit);
  if (bufLimit !== undefined) wanted[protocol.BUF_LIMIT_VARIABLE] = String(parseBufLimit(bufLimit));
  if (timing !== undefined)
    wanted[protocol.TIMING_VARIABLE] = protocol.TIMING_VALUES[timing ? 1 : 0];
  const limit = limitFromEnvironment(wanted[protocol.BUF_LIMIT_VARIABLE]);
  const found = resolveProgram(program || 'qorvel');
  if (found === null)
    throw new ClientError(
      program
        ? `cannot find the session program ${shown(program)}`
        : 'cannot find the session program qorvel on PATH',
    );

  const errors = errorFile();
  try {
    const id = cwd === undefined ? paths.id : path.resolve(paths.id);
    const child = spawn(found, [id, ...application], {
      cwd,
      env: wanted,
      stdio: ['ignore', 'ignore', errors],
      detached: true,
    });
    const spawned = await new Promise((resolve) => {
      child.once('spawn', () => resolve(null));
      child.once('error', (err) => resolve(err));
    });
    if (spawned !== null)
      throw new ClientError(
        `cannot start the session: cannot run ${shown(found)}: ${spawned.code ?? spawned.message}`,
      );
    child.unref(); // the session may outlive this program
    const session = new Session({ paths, child, bufLimit: limit, timing: Boolean(timing) });
    await waitForReady(session, errors, readyTimeoutMs);
    return session;
  } finally {
    fs.closeSync(errors);
  }
}

async function waitForReady(session, errors, readyTimeoutMs) {
  const cannot = `cannot start session ${shown(session.paths.id)}: `;
  const giveUpAt = Date.now() + readyTimeoutMs;
  while (!(await sessionReady(session.paths))) {
    if (!session.running) {
      const end = await session.exited;
      throw new ClientError(
        cannot + (firstLine(errors) || `the session program ${describeEnd(end)}`),
      );
    }
    if (Date.now() > giveUpAt) {
      session.terminate('SIGTERM'); // it cleans up after itself
      if ((await session.wait({ timeoutMs: GIVE_UP_LIMIT_MS })) === null) {
        session.kill();
        await session.exited;
      }
      throw new ClientError(cannot + `it was not ready within ${readyTimeoutMs} ms`);
    }
    await sleep(START_STEP_MS);
  }
}

module.exports = { startSession, Session, parseBufLimit, resolveProgram };
