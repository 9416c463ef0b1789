'use strict';
// Whether a session is alive, its application's pid, and whether it is ready.
//
// A session's main process holds an open-file-description lock on `<id>_pid`
// while it lives, but Node has no call that queries a lock. What stands in for
// it, without native code: the pid in `<id>_pid` names a process that has not
// ended, whose parent is a session program whose id names this very pid file
// (its /proc cmdline's first argument, taken from its working directory, is the
// same file as `<id>_pid`). That guards against a reused pid without relying on
// the clock. Where this is weaker than the lock is listed in the README:
// start-up, the grace pause, pid namespaces, a session program started under
// another name.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { noSession, notAFifo, symlinkRefused, ClientError, shown } = require('./errors');

const { O_RDONLY, O_WRONLY, O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC } = fs.constants;
const READY_STEP_MS = 10;
const PID_MAX = 0x3fffffff;

// The pid file's identity and its pid (null until it is written), or null when
// it is missing or no regular file. Opened without blocking: a FIFO planted at
// the name must not hang the caller.
async function readPidFile(paths) {
  let file;
  try {
    file = await fsp.open(paths.pid, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } catch {
    return null;
  }
  try {
    const info = await file.stat({ bigint: true });
    if (!info.isFile()) return null;
    const text = Buffer.alloc(31);
    const { bytesRead } = await file.read(text, 0, text.length, 0);
    return { dev: info.dev, ino: info.ino, pid: parsePid(text.subarray(0, bytesRead)) };
  } catch {
    return null;
  } finally {
    await file.close();
  }
}

function parsePid(text) {
  const line = text.toString('latin1');
  if (!/^[0-9]+\n$/.test(line)) return null; // not written yet, or not a pid file
  const pid = Number(line.slice(0, -1));
  return pid > 0 && pid <= PID_MAX ? pid : null;
}

// The application's pid from `<id>_pid`; null when the file is missing, not yet
// completely written, or holds no positive number.
async function readSessionPid(paths) {
  return (await readPidFile(paths))?.pid ?? null;
}

// {state, ppid} of a process from /proc/PID/stat, or null when there is none.
async function processStat(pid) {
  let text;
  try {
    text = await fsp.readFile(`/proc/${pid}/stat`, 'latin1');
  } catch {
    return null;
  }
  // The name in parentheses may hold anything, parentheses and spaces included.
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], ppid: Number(fields[1]) };
}

// True while `pid` is a process that has not ended (zombies count as ended).
async function processRunning(pid) {
  try {
    process.kill(pid, 0);
  } catch (err) {
    if (err.code !== 'EPERM') return false;
  }
  const stat = await processStat(pid);
  return stat === null || !['Z', 'X', 'x'].includes(stat.state);
}

// Whether process `pid` is a session program whose id names the pid file of
// identity {dev, ino}.
async function runsSessionOf(pid, pidFile) {
  try {
    const argv = (await fsp.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0');
    const cwd = await fsp.readlink(`/proc/${pid}/cwd`);
    if (argv.length < 2 || argv[1] === '') return false;
    const named = await fsp.lstat(path.resolve(cwd, `${argv[1]}_pid`), { bigint: true });
    return named.dev === pidFile.dev && named.ino === pidFile.ino;
  } catch {
    return false;
  }
}

// The session's main process: the parent of its running application, when that
// is a session program of this pid file; null otherwise.
async function findMainPid(paths) {
  const pidFile = await readPidFile(paths);
  if (pidFile?.pid == null || !(await processRunning(pidFile.pid))) return null;
  const stat = await processStat(pidFile.pid);
  if (stat === null || !(await runsSessionOf(stat.ppid, pidFile))) return null;
  return stat.ppid;
}

// Whether the session lives, by the rule at the top of this file. `mainPid`, the
// session program's own pid when the caller knows it (it started the session, or
// a follower saw it), also covers the grace pause after the application's end.
async function sessionAlive(paths, { mainPid } = {}) {
  const pidFile = await readPidFile(paths);
  if (pidFile === null) return false;
  if (pidFile.pid !== null && (await processRunning(pidFile.pid))) {
    const stat = await processStat(pidFile.pid);
    if (stat !== null && (await runsSessionOf(stat.ppid, pidFile))) return true;
  }
  return Boolean(mainPid) && (await processRunning(mainPid)) && runsSessionOf(mainPid, pidFile);
}

// Ready to use: the pid is written and `<id>_in` takes a non-blocking writer
// (which the session allows from the moment `<id>_in` exists until it ends).
async function sessionReady(paths) {
  if ((await readSessionPid(paths)) === null) return false;
  let file;
  try {
    file = await fsp.open(paths.in, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } catch {
    return false;
  }
  try {
    return (await file.stat()).isFIFO();
  } finally {
    await file.close();
  }
}

// Waits, looking every 10 ms, until sessionReady() or the deadline; resolves to
// whether the session became ready.
async function waitUntilReady(paths, { timeoutMs }) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await sessionReady(paths)) return true;
    if (Date.now() >= deadline) return false;
    await sleep(READY_STEP_MS);
  }
}

// For a front-end about to attach: rejects unless `<id>_out` and `<id>_in`
// exist and are FIFOs. The message names the session ("no session X here") when
// they are missing, the path when one is a symbolic link or another kind of file.
async function checkSessionFiles(paths) {
  for (const name of [paths.out, paths.in]) {
    let info;
    try {
      info = await fsp.lstat(name);
    } catch (err) {
      if (err.code === 'ENOENT') throw noSession(paths.id, name);
      throw new ClientError(`${shown(name)}: cannot look at it: ${err.code}`);
    }
    if (info.isSymbolicLink()) throw symlinkRefused(name);
    if (!info.isFIFO()) throw notAFifo(name);
  }
}

module.exports = {
  readSessionPid,
  sessionAlive,
  sessionReady,
  waitUntilReady,
  checkSessionFiles,
  findMainPid,
  processRunning,
  processStat,
};
