'use strict';
// The server's command line (see USAGE): what it runs, where it listens, and
// who gets in, either the one person with the token or the users a proxy in
// front of it names.

const fs = require('node:fs');
const path = require('node:path');
const net = require('node:net');
const { resolveProgram, parseBufLimit: parseClientBufLimit } = require('qorvel-client');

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
  --buf-limit SIZE   transcript kept on disk per session (default 64M; K, M, G;
                     0 keeps everything); the recordings hold what is kept

  Behind a proxy:
  --listen ADDR:PORT | PATH
                     where to listen instead: an address and port ([::1]:8022
                     for IPv6), or a Unix socket at PATH (made 0600, see
                     --socket-mode); default 127.0.0.1:8022
  --socket-mode 600|660
                     the Unix socket's mode (660: the proxy reaches it through
                     the socket's group, which a set-group-id directory gives)
  --base-path /P/    serve under this path prefix (default /)
  --allowed-origin O an origin browsers open the server at, such as
                     https://term.example.org (Origin and Host); repeatable
  --allowed-host H   one more accepted Host, such as what the proxy sends
  --auth-header NAME trust the user name that the proxy puts in this header:
                     each user gets their own sessions, no token. Only on a
                     Unix socket or from a --trusted-proxy address.
  --trusted-proxy A  the proxy's address (or A/BITS); repeatable
  --max-user-sessions N
                     sessions one user may run at once (default: 8, at most
                     --max-sessions)
  --server-id ID     this server's name in its sessions' paths (BASE/ID/s/...),
                     for a proxy in front of several servers to route on
`;

const REPO = path.join(__dirname, '..', '..', '..');
const BUILT_QORVEL = ['release', 'dev'].map((tree) => path.join(REPO, 'build', tree, 'qorvel'));
const TOKEN = /^[A-Za-z0-9\-_.~]{16,256}$/;
const BASE_PATH = /^\/(?:[A-Za-z0-9\-._~]+\/)*$/;
const ORIGIN =
  /^https?:\/\/[A-Za-z0-9\-.]+(?::\d{1,5})?$|^https?:\/\/\[[0-9A-Fa-f:.]+\](?::\d{1,5})?$/;
const HOST = /^[A-Za-z0-9\-.]+(?::\d{1,5})?$|^\[[0-9A-Fa-f:.]+\](?::\d{1,5})?$/;
const HEADER = /^[A-Za-z0-9-]{1,64}$/;
const SERVER_ID = /^[a-z0-9][a-z0-9-]{0,31}$/;
// Path segments of the server's own: a server id must not look like one.
const RESERVED_SEGMENTS = new Set(['s', 'v', 'r', 'assets', 'sessions', 'new']);
const BUF_LIMIT_DEFAULT = '64M';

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
  // Installed, the server lies in PREFIX/lib/qorvel-web, beside PREFIX/bin.
  const installed = path.join(REPO, 'bin', 'qorvel');
  const found = [...BUILT_QORVEL, installed, ...onPath].find(isExecutable);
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

// "ADDR:PORT", "[V6]:PORT" or a Unix socket's path (with a '/').
function parseListen(text) {
  if (text?.includes('/')) return { kind: 'unix', path: path.resolve(text) };
  const match = /^(?:\[([0-9A-Fa-f:.]+)\]|([0-9.]+|localhost)):(\d+)$/.exec(text || '');
  if (!match || net.isIP(match[1] ?? (match[2] === 'localhost' ? '127.0.0.1' : match[2])) === 0)
    throw new UsageError(
      `--listen needs ADDR:PORT, [IPV6]:PORT or a socket's path, not "${text ?? ''}"`,
    );
  return {
    kind: 'tcp',
    host: match[1] ?? match[2],
    port: parseCount('--listen', match[3], 0, 65535),
  };
}

function checkMatch(name, pattern, text, what) {
  if (!pattern.test(text || '')) throw new UsageError(`${name} needs ${what}, not "${text ?? ''}"`);
  return text;
}

// ADDR or ADDR/BITS, into `list` (a net.BlockList of the trusted proxies).
function addTrustedProxy(list, text) {
  const [address, bits, extra] = (text || '').split('/');
  const family = net.isIP(address);
  const max = family === 6 ? 128 : 32;
  if (
    !family ||
    extra !== undefined ||
    (bits !== undefined && !(/^\d+$/.test(bits) && Number(bits) <= max))
  )
    throw new UsageError(`--trusted-proxy needs an address or ADDR/BITS, not "${text ?? ''}"`);
  const type = family === 6 ? 'ipv6' : 'ipv4';
  if (bits === undefined) list.addAddress(address, type);
  else list.addSubnet(address, Number(bits), type);
  return text;
}

function parseBufLimit(text) {
  try {
    return parseClientBufLimit(text);
  } catch (err) {
    throw new UsageError(`--buf-limit: ${err.message}`);
  }
}

// What the options mean together; throws UsageError for a combination that
// would let in more than it says, or nobody.
function checkTogether(options) {
  const { listen, authHeader, trustedProxies, token } = options;
  if (authHeader && token !== null)
    throw new UsageError('--auth-header and --token exclude each other: the proxy names the user');
  if (trustedProxies.length > 0 && !authHeader)
    throw new UsageError('--trusted-proxy is only for --auth-header');
  if (authHeader && listen.kind === 'tcp' && trustedProxies.length === 0)
    throw new UsageError(
      '--auth-header needs --trusted-proxy ADDR, or --listen on a Unix socket: anyone else could name any user',
    );
  if (listen.kind === 'unix' && options.allowedOrigins.length + options.allowedHosts.length === 0)
    throw new UsageError(
      '--listen on a Unix socket needs --allowed-origin (the address browsers open through the proxy)',
    );
  if (options.socketMode !== null && listen.kind !== 'unix')
    throw new UsageError('--socket-mode is only for --listen on a Unix socket');
  options.maxUserSessions = Math.min(options.maxUserSessions ?? 8, options.maxSessions);
}

// Takes one option and its value at argv[i]; returns the index of the last
// word it took, or null when `arg` is no option.
function takeOption(options, argv, i) {
  const arg = argv[i];
  const value = () => argv[++i];
  if (arg === '--port')
    options.listen = {
      kind: 'tcp',
      host: '127.0.0.1',
      port: parseCount('--port', value(), 0, 65535),
    };
  else if (arg === '--listen') options.listen = parseListen(value());
  else if (arg === '--socket-mode')
    options.socketMode = Number.parseInt(
      checkMatch('--socket-mode', /^0?6[06]0$/, value(), '600 or 660'),
      8,
    );
  else if (arg === '--max-sessions')
    options.maxSessions = parseCount('--max-sessions', value(), 1, 1000);
  else if (arg === '--max-user-sessions')
    options.maxUserSessions = parseCount('--max-user-sessions', value(), 1, 1000);
  else if (arg === '--linger') options.lingerMs = parseCount('--linger', value(), 0, 86400) * 1000;
  else if (arg === '--scrollback')
    options.scrollback = parseCount('--scrollback', value(), 0, 100000);
  else if (arg === '--buf-limit') options.bufLimit = parseBufLimit(value());
  else if (arg === '--token') options.token = checkToken('--token', value());
  else if (arg === '--cwd') options.cwd = checkDirectory(value());
  else if (arg === '--base-path')
    options.basePath = checkMatch(
      '--base-path',
      BASE_PATH,
      value(),
      'a path that begins and ends with /',
    );
  else if (arg === '--allowed-origin')
    options.allowedOrigins.push(
      checkMatch(
        '--allowed-origin',
        ORIGIN,
        value(),
        'an origin such as https://host:port',
      ).toLowerCase(),
    );
  else if (arg === '--allowed-host')
    options.allowedHosts.push(
      checkMatch('--allowed-host', HOST, value(), 'a host such as name:port').toLowerCase(),
    );
  else if (arg === '--auth-header')
    options.authHeader = checkMatch(
      '--auth-header',
      HEADER,
      value(),
      'a header name',
    ).toLowerCase();
  else if (arg === '--trusted-proxy')
    options.trustedProxies.push(addTrustedProxy(options.trustedProxyList, value()));
  else if (arg === '--server-id') {
    options.serverId = checkMatch('--server-id', SERVER_ID, value(), 'up to 32 of a-z 0-9 -');
    if (RESERVED_SEGMENTS.has(options.serverId))
      throw new UsageError(`--server-id "${options.serverId}" is one of the server's own paths`);
  } else if (arg === '--qorvel') {
    options.qorvel = value();
    if (!options.qorvel || !isExecutable(options.qorvel))
      throw new UsageError(`--qorvel needs an executable file, not "${options.qorvel ?? ''}"`);
  } else return null;
  return i;
}

// Returns {help} or the options (see USAGE); throws UsageError with a
// one-line reason.
function parseOptions(argv, env = process.env) {
  const options = {
    listen: { kind: 'tcp', host: '127.0.0.1', port: 8022 },
    socketMode: null,
    token: null,
    cwd: process.cwd(),
    lingerMs: 60000,
    scrollback: 1000,
    qorvel: null,
    maxSessions: 16,
    maxUserSessions: null,
    bufLimit: parseClientBufLimit(BUF_LIMIT_DEFAULT),
    basePath: '/',
    allowedOrigins: [],
    allowedHosts: [],
    authHeader: null,
    trustedProxies: [],
    trustedProxyList: new net.BlockList(),
    serverId: null,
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
    const last = takeOption(options, argv, i);
    if (last !== null) i = last;
    else if (arg.startsWith('-')) throw new UsageError(`unknown option "${arg}" (see --help)`);
    else break;
  }
  if (i < argv.length) options.application = argv.slice(i);
  // Refused here, once, rather than by every start a page asks for.
  if (resolveProgram(options.application[0], options.cwd) === null)
    throw new UsageError(`cannot run "${options.application[0]}": no such program`);
  if (options.token === null && !options.authHeader && env.QORVEL_WEB_TOKEN !== undefined)
    options.token = checkToken('QORVEL_WEB_TOKEN', env.QORVEL_WEB_TOKEN);
  checkTogether(options);
  options.qorvel = path.resolve(options.qorvel || findQorvel());
  return options;
}

module.exports = { parseOptions, UsageError, USAGE };
