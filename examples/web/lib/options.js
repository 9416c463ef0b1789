'use strict';
// The server's command line:
//   node server.js [--port N] [--token T] [--cwd DIR] [--linger S] [--scrollback N] [--qorvel PATH] [--max-sessions N] [--] [APPLICATION [ARGS...]]

const fs = require('node:fs');
const path = require('node:path');
const { resolveProgram } = require('qorvel-client');

const USAGE = `usage: node server.js [OPTIONS] [--] [APPLICATION [ARGS...]]
  Serves a web terminal on http://127.0.0.1:N/ (default port 8022). Every page
  opened gets its own session of APPLICATION (default: bash) run by qorvel; only
  a browser that brings the token gets in.
  --port N           the port on 127.0.0.1 (default 8022; 0 picks a free one)
  --token T          the secret of the address (default: QORVEL_WEB_TOKEN from
                     the environment, else a new random one); 16 to 256
                     characters of A-Z a-z 0-9 - _ . ~. Every local user sees
                     a command line; only you see your environment.
  --cwd DIR          where the application starts (default: the directory the
                     server was started in); the session files lie elsewhere
  --linger S         seconds a session lives on after its last page went away
                     (default 60; 0 ends it at once)
  --scrollback N     lines kept above the screen (default 1000)
  --qorvel PATH      the qorvel program (default: the repository's release
                     build, else its dev build, else qorvel on PATH)
  --max-sessions N   sessions that may run at once (default 16)
`;

const REPO = path.join(__dirname, '..', '..', '..');
const BUILT_QORVEL = ['release', 'dev'].map((tree) => path.join(REPO, 'build', tree, 'qorvel'));
const TOKEN = /^[A-Za-z0-9\-_.~]{16,256}$/;

class UsageError extends Error {}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function findQorvel() {
  const onPath = (process.env.PATH || '')
    .split(path.delimiter)
    .filter(Boolean)
    .map((dir) => path.join(dir, 'qorvel'));
  const found = [...BUILT_QORVEL, ...onPath].find(isExecutable);
  if (!found)
    throw new UsageError('cannot find the qorvel program: build it or pass --qorvel PATH');
  return found;
}

function parseCount(name, text, min, max) {
  if (!/^\d+$/.test(text || '') || Number(text) < min || Number(text) > max)
    throw new UsageError(`${name} needs a whole number from ${min} to ${max}, not "${text ?? ''}"`);
  return Number(text);
}

function checkDirectory(dir) {
  let stat;
  try {
    stat = fs.statSync(dir || '');
  } catch {
    stat = null;
  }
  if (!dir || !stat?.isDirectory())
    throw new UsageError(`--cwd needs a directory, not "${dir ?? ''}"`);
  return path.resolve(dir);
}

function checkToken(name, token) {
  if (!TOKEN.test(token || ''))
    throw new UsageError(`${name} needs 16 to 256 characters of A-Z a-z 0-9 - _ . ~`);
  return token;
}

// Returns {help} or {port, token, cwd, lingerMs, scrollback, qorvel,
// maxSessions, application}; throws UsageError with a one-line reason.
function parseOptions(argv, env = process.env) {
  const options = {
    port: 8022,
    token: null,
    cwd: process.cwd(),
    lingerMs: 60000,
    scrollback: 1000,
    qorvel: null,
    maxSessions: 16,
    application: ['bash'],
  };
  let i = 0;
  for (; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      i++;
      break;
    }
    if (arg === '-h' || arg === '--help') return { help: USAGE };
    if (arg === '--port') options.port = parseCount('--port', argv[++i], 0, 65535);
    else if (arg === '--max-sessions')
      options.maxSessions = parseCount('--max-sessions', argv[++i], 1, 1000);
    else if (arg === '--linger')
      options.lingerMs = parseCount('--linger', argv[++i], 0, 86400) * 1000;
    else if (arg === '--scrollback')
      options.scrollback = parseCount('--scrollback', argv[++i], 0, 100000);
    else if (arg === '--token') options.token = checkToken('--token', argv[++i]);
    else if (arg === '--cwd') options.cwd = checkDirectory(argv[++i]);
    else if (arg === '--qorvel') {
      options.qorvel = argv[++i];
      if (!options.qorvel || !isExecutable(options.qorvel))
        throw new UsageError(`--qorvel needs an executable file, not "${options.qorvel ?? ''}"`);
    } else if (arg.startsWith('-')) throw new UsageError(`unknown option "${arg}" (see --help)`);
    else break;
  }
  if (i < argv.length) options.application = argv.slice(i);
  // Refused here, once, rather than by every start a page asks for.
  if (resolveProgram(options.application[0], options.cwd) === null)
    throw new UsageError(`cannot run "${options.application[0]}": no such program`);
  if (options.token === null && env.QORVEL_WEB_TOKEN !== undefined)
    options.token = checkToken('QORVEL_WEB_TOKEN', env.QORVEL_WEB_TOKEN);
  options.qorvel = path.resolve(options.qorvel || findQorvel());
  return options;
}

module.exports = { parseOptions, UsageError, USAGE };
