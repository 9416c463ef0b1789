'use strict';
// The server's command line:
//   node server.js [--port N] [--qorvel PATH] [--max-sessions N] [--] [APPLICATION [ARGS...]]

const fs = require('node:fs');
const path = require('node:path');

const USAGE = `usage: node server.js [--port N] [--qorvel PATH] [--max-sessions N] [--] [APPLICATION [ARGS...]]
  Serves a web terminal on http://127.0.0.1:N/ (default port 8022). Every page
  opened gets its own session of APPLICATION (default: bash) run by qorvel.
  --qorvel PATH      the qorvel program (default: the repository's build, else PATH)
  --max-sessions N   sessions that may run at once (default 16)
`;

const REPO = path.join(__dirname, '..', '..', '..');
const BUILT_QORVEL = ['dev', 'release'].map((tree) => path.join(REPO, 'build', tree, 'qorvel'));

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
  const onPath = (process.env.PATH || '').split(path.delimiter).filter(Boolean).map((dir) => path.join(dir, 'qorvel'));
  const found = [...BUILT_QORVEL, ...onPath].find(isExecutable);
  if (!found) throw new UsageError('cannot find the qorvel program: build it or pass --qorvel PATH');
  return found;
}

function parseCount(name, text, min, max) {
  if (!/^\d+$/.test(text || '') || Number(text) < min || Number(text) > max)
    throw new UsageError(`${name} needs a whole number from ${min} to ${max}, not "${text ?? ''}"`);
  return Number(text);
}

// Returns {help} or {port, qorvel, maxSessions, application}; throws
// UsageError with a one-line reason.
function parseOptions(argv) {
  const options = { port: 8022, qorvel: null, maxSessions: 16, application: ['bash'] };
  let i = 0;
  for (; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      i++;
      break;
    }
    if (arg === '-h' || arg === '--help') return { help: USAGE };
    if (arg === '--port') options.port = parseCount('--port', argv[++i], 0, 65535);
    else if (arg === '--max-sessions') options.maxSessions = parseCount('--max-sessions', argv[++i], 1, 1000);
    else if (arg === '--qorvel') {
      options.qorvel = argv[++i];
      if (!options.qorvel || !isExecutable(options.qorvel))
        throw new UsageError(`--qorvel needs an executable file, not "${options.qorvel ?? ''}"`);
    } else if (arg.startsWith('-')) throw new UsageError(`unknown option "${arg}" (see --help)`);
    else break;
  }
  if (i < argv.length) options.application = argv.slice(i);
  options.qorvel = path.resolve(options.qorvel || findQorvel());
  return options;
}

module.exports = { parseOptions, UsageError, USAGE };
