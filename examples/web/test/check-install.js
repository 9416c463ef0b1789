#!/usr/bin/env node
'use strict';
// Installs a build tree into a fresh prefix and runs the installed web
// terminal as its systemd user unit would start it, from outside the source
// tree with a bare PATH: the command line of the installed unit, its own npm
// packages and Node client, the installed qorvel. A page's start and live
// connection are made as a browser would, and the server's SIGTERM leaves
// nothing. $1 is the build tree (already built).
//   node examples/web/test/check-install.js BUILD

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const build = path.resolve(process.argv[2] || 'build/dev');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-install-'));
const prefix = path.join(work, 'prefix');
const home = path.join(work, 'home');
const TOKEN = 'installed-token-0123456789';
let server = null;

function fail(message) {
  process.stderr.write(`FAIL: ${message}\n`);
  process.exitCode = 1;
}

function waitFor(what, probe, timeoutMs) {
  const giveUpAt = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const look = () => {
      const value = probe();
      if (value) return resolve(value);
      if (Date.now() > giveUpAt) return reject(new Error(`no ${what} within ${timeoutMs} ms`));
      setTimeout(look, 50);
    };
    look();
  });
}

// The unit's ExecStart as a command line: %h is the home, $QORVEL_WEB_OPTIONS
// the options its environment file would give.
function commandOfUnit(unitFile, options) {
  const line = fs
    .readFileSync(unitFile, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('ExecStart='));
  return line
    .slice('ExecStart='.length)
    .split(/\s+/)
    .flatMap((word) => (word === '$QORVEL_WEB_OPTIONS' ? options : [word.replace('%h', home)]));
}

function startSession(port) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        path: '/sessions',
        method: 'POST',
        headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
      },
      (res) => {
        let body = '';
        res.setEncoding('utf8').on('data', (text) => (body += text));
        res.on('end', () =>
          res.statusCode === 201 ? resolve(JSON.parse(body)) : reject(new Error(body)),
        );
      },
    );
    req.on('error', reject);
    req.end('{"cols": 80, "rows": 24}');
  });
}

// The live connection, with the ws package the prefix installed.
function liveOutput(port, at, wanted) {
  const WebSocket = require(path.join(prefix, 'lib', 'qorvel-web', 'node_modules', 'ws'));
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${at}/live`, {
      headers: { Origin: `http://127.0.0.1:${port}` },
    });
    let seen = '';
    const timer = setTimeout(() => {
      ws.terminate();
      reject(new Error(`no ${wanted} on the page: ${JSON.stringify(seen)}`));
    }, 15000);
    ws.on('open', () => ws.send(JSON.stringify({ t: 'auth', token: TOKEN })));
    ws.on('message', (data, isBinary) => {
      if (isBinary) ws.send('{"t":"ack"}');
      seen += isBinary ? data.toString() : (JSON.parse(data.toString()).screen ?? '');
      if (seen.includes(wanted)) {
        clearTimeout(timer);
        ws.close();
        resolve();
      }
    });
    ws.on('error', reject);
  });
}

async function main() {
  execFileSync('cmake', ['--install', build, '--prefix', prefix], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const installed = (file) => path.join(prefix, file);
  for (const file of [
    'bin/qorvel-web',
    'bin/qorvel',
    'lib/qorvel-web/server.js',
    'lib/qorvel-web/node_modules/@xterm/xterm/package.json',
    'lib/qorvel-web/node_modules/qorvel-client/index.js',
    'lib/systemd/user/qorvel-web.service',
    'share/qorvel-web/nginx/qorvel-web.conf',
  ])
    if (!fs.existsSync(installed(file))) throw new Error(`no ${file} installed`);
  if (fs.lstatSync(installed('lib/qorvel-web/node_modules/qorvel-client')).isSymbolicLink())
    throw new Error('the Node client is a link into the source tree');
  if (fs.existsSync(installed('lib/qorvel-web/node_modules/playwright-core')))
    throw new Error('development packages were installed');
  console.log('ok: installed');

  fs.mkdirSync(home);
  const command = commandOfUnit(installed('lib/systemd/user/qorvel-web.service'), [
    '--port',
    '0',
    '--',
    'sh',
    '-c',
    'echo "installed $((6 * 7)) in $PWD"; exec sleep 60',
  ]);
  if (command[0] !== installed('bin/qorvel-web')) throw new Error(`the unit runs ${command[0]}`);
  let stdout = '';
  server = spawn(command[0], command.slice(1), {
    cwd: '/',
    env: { PATH: '/usr/bin:/bin', QORVEL_WEB_TOKEN: TOKEN, TMPDIR: work },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) =>
    server.once('exit', (code, signal) => resolve({ code, signal })),
  );
  server.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
  const [, port] = await waitFor(
    'listening line',
    () => /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(stdout),
    15000,
  );
  if (!stdout.includes(`through ${installed('bin/qorvel')} in ${home}`))
    throw new Error(`it does not run the installed qorvel in the home: ${stdout}`);
  const started = await startSession(Number(port));
  await liveOutput(Number(port), started.path, `installed 42 in ${home}`);
  console.log('ok: the installed server ran a session from the prefix');
  server.kill('SIGTERM');
  const { signal } = await exited;
  if (signal !== 'SIGTERM') throw new Error(`the server ended by ${signal}`);
  const left = fs.readdirSync(work).filter((name) => name.startsWith('qorvel-web-'));
  if (left.length > 0) throw new Error(`left behind: ${left.join(' ')}`);
  console.log('ok: nothing left after SIGTERM');
}

main()
  .catch((err) => fail(err.message))
  .finally(() => {
    if (server && server.exitCode === null && server.signalCode === null) server.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  });
