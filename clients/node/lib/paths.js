'use strict';
// The names of a session's files and the per-user session directory.

const crypto = require('node:crypto');
const fsp = require('node:fs/promises');
const path = require('node:path');
const protocol = require('./protocol');
const { ClientError, shown, openError } = require('./errors');

// The file names of session `id`. An id with a '/' is a path: its files lie in
// that directory; otherwise in the current directory ('.' in `dir`). The names
// are the id followed by '_pid', '_buf', ... with nothing between.
class SessionPaths {
  constructor(id) {
    if (typeof id !== 'string' || id === '') throw new ClientError('the session id is empty');
    if (id.endsWith('/'))
      throw new ClientError(`session id ${shown(id)} ends in '/', so it names no file`);
    const slash = id.lastIndexOf('/');
    this.id = id;
    this.dir = slash < 0 ? '.' : slash === 0 ? '/' : id.slice(0, slash);
    this.name = id.slice(slash + 1); // what listSessions() reports
    this.pid = `${id}_pid`;
    this.buf = `${id}_buf`;
    this.time = `${id}_time`;
    this.out = `${id}_out`;
    this.ctl = `${id}_ctl`;
    this.in = `${id}_in`;
    Object.freeze(this);
  }
}

// The per-user session directory, without touching the file system:
// $XDG_RUNTIME_DIR/qorvel when XDG_RUNTIME_DIR is absolute, else /tmp/qorvel-<uid>.
function userSessionDirPath() {
  const runtime = process.env[protocol.SESSION_DIR_ENV] ?? '';
  if (runtime.startsWith('/')) return path.join(runtime, protocol.SESSION_DIR_NAME);
  return `${protocol.SESSION_DIR_FALLBACK_PREFIX}${process.getuid()}`;
}

// userSessionDirPath(), made (mode 0700) if it does not exist. Rejects with a
// ClientError when it cannot be made, or when it is not a directory (a symbolic
// link there is refused too) or belongs to another user. A directory of the
// user's own that is open to others is made 0700.
async function ensureUserSessionDir() {
  const dir = userSessionDirPath();
  await fsp.mkdir(dir, { mode: 0o700 }).catch((err) => {
    if (err.code !== 'EEXIST') throw openError(dir, err, 'cannot make the session directory');
  });
  let info;
  try {
    info = await fsp.lstat(dir);
  } catch (err) {
    throw openError(dir, err, 'cannot look at the session directory');
  }
  if (info.isSymbolicLink())
    throw new ClientError(`${shown(dir)}: is a symbolic link, not a session directory`);
  if (!info.isDirectory()) throw new ClientError(`${shown(dir)}: is not a directory`);
  if (info.uid !== process.geteuid())
    throw new ClientError(`${shown(dir)}: belongs to another user`);
  // Others must not make or replace names in it; it is ours, so it can be closed.
  if ((info.mode & 0o077) !== 0) {
    await fsp.chmod(dir, 0o700).catch((err) => {
      throw openError(dir, err, 'cannot make the session directory private');
    });
  }
  return dir;
}

// The session a user names: a name with a '/' is used as a path, as given; a
// bare name lies in the per-user directory, which is made if needed.
async function locateSession(name) {
  if (typeof name === 'string' && name.includes('/')) return new SessionPaths(name);
  if (!name) throw new ClientError('the session id is empty');
  return new SessionPaths(path.join(await ensureUserSessionDir(), name));
}

// A fresh id nobody can guess: 32 hexadecimal digits.
function newSessionId() {
  return crypto.randomBytes(16).toString('hex');
}

module.exports = {
  SessionPaths,
  userSessionDirPath,
  ensureUserSessionDir,
  locateSession,
  newSessionId,
};
