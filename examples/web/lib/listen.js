'use strict';
// Where the server listens: an address and port (127.0.0.1:8022 by default),
// or a Unix socket for a proxy on the same machine. Connecting to a Unix socket
// takes write permission on it, so the socket is made 0600 (only this user,
// and root; 0660 with --socket-mode: the socket's group too) from the moment it
// exists, and only in a directory where nobody else can replace it. The
// socket is what makes the proxy's header believable: whoever reaches it is
// taken for the proxy.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

class ListenError extends Error {}

// Whether something accepts connections at the socket `file`.
function answers(file) {
  return new Promise((resolve) => {
    const probe = net.connect(file);
    probe.once('connect', () => {
      probe.destroy();
      resolve(true);
    });
    probe.once('error', () => resolve(false));
  });
}

// Nobody but this user (and root) may make, replace or remove names in the
// socket's directory: writable by others only with the sticky bit, which keeps
// them to their own names.
function checkDirectory(dir) {
  let info;
  try {
    info = fs.statSync(dir);
  } catch (err) {
    throw new ListenError(`cannot listen in ${dir}: ${err.code}`);
  }
  if (!info.isDirectory()) throw new ListenError(`cannot listen in ${dir}: not a directory`);
  const othersMayWrite = (info.mode & 0o022) !== 0 && info.uid !== process.geteuid();
  const openToAll = (info.mode & 0o002) !== 0;
  if ((openToAll || othersMayWrite) && (info.mode & 0o1000) === 0)
    throw new ListenError(
      `cannot listen in ${dir}: others may write there, so they could put their own socket in its place`,
    );
}

// A socket left by a server of this user that is gone is removed; anything
// else at the name is refused.
async function clearStaleSocket(file) {
  let info;
  try {
    info = fs.lstatSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') return;
    throw new ListenError(`cannot listen on ${file}: ${err.code}`);
  }
  if (!info.isSocket() || info.uid !== process.geteuid())
    throw new ListenError(`cannot listen on ${file}: it exists and is not a socket of this user`);
  if (await answers(file))
    throw new ListenError(`cannot listen on ${file}: a server listens there`);
  fs.unlinkSync(file);
}

function once(server, event) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.once(event, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

// Listens on `listen` ({kind: 'tcp', host, port} or {kind: 'unix', path});
// rejects with a ListenError (or the system's error) when it cannot.
async function listenOn(server, listen, { socketMode = 0o600 } = {}) {
  if (listen.kind === 'tcp') {
    const listening = once(server, 'listening');
    server.listen(listen.port, listen.host);
    return listening;
  }
  checkDirectory(path.dirname(listen.path));
  await clearStaleSocket(listen.path);
  const listening = once(server, 'listening');
  // The socket is bound within listen(): made with no permission for others,
  // there is no moment when anyone else could connect.
  const umask = process.umask(0o177);
  try {
    server.listen(listen.path);
  } finally {
    process.umask(umask);
  }
  await listening;
  fs.chmodSync(listen.path, socketMode ?? 0o600);
}

// What the log says the server listens on, and the start of its addresses.
function describeListen(server, listen) {
  if (listen.kind === 'unix') return `unix:${listen.path}`;
  const { address, port } = server.address();
  return `http://${address.includes(':') ? `[${address}]` : address}:${port}`;
}

// Whether the trusted proxies include a loopback address, which every local
// user can connect from.
function trustsLoopback(list) {
  return list.check('127.0.0.1', 'ipv4') || list.check('::1', 'ipv6');
}

module.exports = { listenOn, describeListen, trustsLoopback, ListenError };
