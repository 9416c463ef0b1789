'use strict';
// The live sessions of a directory.

const fsp = require('node:fs/promises');
const { SessionPaths } = require('./paths');
const { sessionAlive, readSessionPid } = require('./liveness');
const { openError, shown } = require('./errors');

const PID_SUFFIX = '_pid';

async function commandLineOf(pid) {
  try {
    const words = await fsp.readFile(`/proc/${pid}/cmdline`);
    return shown(words.toString('utf8').replace(/\0+$/, '').replace(/\0/g, ' '));
  } catch {
    return '';
  }
}

function idIn(dir, name) {
  if (dir === '.') return name;
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

// The live sessions (sessionAlive()) whose files lie in `dir`, sorted by name:
// [{paths, pid, application, started}], `application` the command line from
// /proc ('' when unreadable), `started` the Date when the session wrote
// `<id>_pid`. Rejects with a ClientError when `dir` cannot be read.
async function listSessions(dir) {
  let names;
  try {
    names = await fsp.readdir(dir);
  } catch (err) {
    throw openError(dir, err, 'cannot list the sessions');
  }
  const found = [];
  for (const file of names) {
    if (file.length <= PID_SUFFIX.length || !file.endsWith(PID_SUFFIX)) continue;
    const paths = new SessionPaths(idIn(dir, file.slice(0, -PID_SUFFIX.length)));
    const info = await fsp.lstat(paths.pid).catch(() => null);
    if (info === null || !info.isFile() || !(await sessionAlive(paths))) continue;
    const pid = (await readSessionPid(paths)) ?? 0;
    const application = pid ? await commandLineOf(pid) : '';
    found.push({ paths, pid, application, started: info.mtime });
  }
  const byName = (a, b) => (a.paths.name < b.paths.name ? -1 : a.paths.name > b.paths.name ? 1 : 0);
  return found.sort(byName);
}

module.exports = { listSessions };
