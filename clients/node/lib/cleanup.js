'use strict';
// A directory of its own for each session's files, and what is left of a
// session after its end. The session program removes its files itself unless it
// was killed outright; then they stay, and so may a file it was making under a
// temporary name (`.qorvel-<pid>-<n>`, renamed into place once complete).

const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const protocol = require('./protocol');
const { ClientError, shown, openError, reasonOf } = require('./errors');
const { SessionPaths, newSessionId } = require('./paths');
const { sessionAlive, processRunning } = require('./liveness');

const TEMPORARY_PREFIX = '.qorvel-';

// The paths of a new session whose files lie in a fresh directory of their own
// (mode 0700) under `parent` (default: the system's temporary directory), with
// a fresh id: nobody else can make, replace or read a name in it.
async function makePrivateSessionPaths({ parent = os.tmpdir(), prefix = 'qorvel-' } = {}) {
  let dir;
  try {
    dir = await fsp.mkdtemp(path.join(parent, prefix));
  } catch (err) {
    throw openError(parent, err, 'cannot make a directory for the session');
  }
  return new SessionPaths(path.join(dir, newSessionId()));
}

async function unlinkIfThere(file, notes) {
  await fsp.unlink(file).catch((err) => {
    if (err.code !== 'ENOENT') notes.push(`cannot remove ${shown(file)}: ${reasonOf(err)}`);
  });
}

// Removes what an ended session left: its files, what its main process
// `mainPid` (when known) was making under a temporary name, and with
// `removeDir` the directory too when nothing else is in it (whatever else is
// there was put there by someone else, and stays). Resolves to one-line notes
// of what stays and why, empty when everything went. Rejects with a
// ClientError while the session is alive: by its main process when `mainPid`
// is given (the one that holds the lock), else by sessionAlive().
async function removeSessionFiles(paths, { mainPid, removeDir = false } = {}) {
  const alive = mainPid ? await processRunning(mainPid) : await sessionAlive(paths);
  if (alive) throw new ClientError(`session ${shown(paths.id)} is still running; its files stay`);
  const notes = [];
  for (const suffix of protocol.REMOVAL_ORDER) await unlinkIfThere(paths.id + suffix, notes);
  if (mainPid) {
    const own = new RegExp(`^${TEMPORARY_PREFIX.replace('.', '\\.')}${mainPid}-[0-9]+$`);
    const names = await fsp.readdir(paths.dir).catch(() => []);
    for (const name of names.filter((n) => own.test(n)))
      await unlinkIfThere(path.join(paths.dir, name), notes);
  }
  if (removeDir)
    await fsp.rmdir(paths.dir).catch((err) => {
      if (err.code === 'ENOENT') return;
      notes.push(
        err.code === 'ENOTEMPTY' || err.code === 'EEXIST'
          ? `kept ${shown(paths.dir)}: it holds files the session did not make`
          : `cannot remove ${shown(paths.dir)}: ${reasonOf(err)}`,
      );
    });
  return notes;
}

module.exports = { makePrivateSessionPaths, removeSessionFiles };
