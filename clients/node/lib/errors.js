'use strict';
// The one error class of the client and the helpers that build its messages.

// A failure the user caused or can act on. `message` is one line, ready to print
// after the program's name; control characters of names are shown as '?'.
// Expected outcomes of talking to a session that may end at any moment (it is
// gone, a deadline passed) are resolved values instead, as in the C++ library.
class ClientError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ClientError';
  }
}

// `text` for a one-line message: control characters as '?'.
function shown(text) {
  return String(text).replace(/[\x00-\x1f\x7f]/g, '?');
}

const symlinkRefused = (path) =>
  new ClientError(`${shown(path)}: is a symbolic link; session files are never followed`);
const notAFifo = (path) => new ClientError(`${shown(path)}: is not a FIFO, so not a session file`);
const notARegularFile = (path) =>
  new ClientError(`${shown(path)}: is not a regular file, so not a session file`);
const noSession = (id, path) =>
  new ClientError(`no session ${shown(id)} here (${shown(path)} does not exist)`);

// The reason of a system error without Node's decorations ("ENOENT: ..., open 'x'").
function reasonOf(err) {
  const words = String(err.message).split(/[:,]/);
  return (words.length > 1 ? words[1] : words[0]).trim() || err.code || 'failed';
}

// `PATH: WHAT: REASON` for a failed system call; ELOOP is a symbolic link.
function openError(path, err, what = 'cannot open') {
  if (err.code === 'ELOOP') return symlinkRefused(path);
  return new ClientError(`${shown(path)}: ${what}: ${reasonOf(err)}`);
}

module.exports = {
  ClientError,
  shown,
  symlinkRefused,
  notAFifo,
  notARegularFile,
  noSession,
  openError,
  reasonOf,
};
