'use strict';
// Debian's nginx in front of the servers, run as a test runs it: its own
// prefix, pid file, logs and temporary paths in a temporary directory, an
// unprivileged port, a self-signed certificate made with openssl for the name
// term.test, and the users of its basic authentication. The configuration is
// the repository's own (deploy/nginx), with its paths replaced by the test's:
// every one must be found, so the file tested is the file shipped.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { waitFor } = require('./helpers');

const DEPLOY = path.join(__dirname, '..', 'deploy', 'nginx');
const NAME = 'term.test';
const NOBODY = { uid: 65534, gid: 65534, user: 'nobody', group: 'nogroup' };

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
    probe.on('error', reject);
  });
}

// `text` with each [from, to] replaced; throws when one is not there.
function replaceAll(text, file, replacements) {
  for (const [from, to] of replacements) {
    if (!text.includes(from)) throw new Error(`${file} no longer holds ${from}`);
    text = text.split(from).join(to);
  }
  return text;
}

function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-days',
      '2',
      '-subj',
      `/CN=${NAME}`,
      '-addext',
      `subjectAltName=DNS:${NAME}`,
      '-keyout',
      key,
      '-out',
      cert,
    ],
    { stdio: 'ignore', timeout: 30000 },
  );
  return { cert, key };
}

function writeUsers(file, users) {
  const lines = Object.entries(users).map(([user, password]) => {
    const hash = execFileSync('openssl', ['passwd', '-apr1', password], { encoding: 'utf8' });
    return `${user}:${hash.trim()}\n`;
  });
  fs.writeFileSync(file, lines.join(''), { mode: 0o644 });
}

class Nginx {
  // `site`: the file of deploy/nginx to run; `users`: {name: password}.
  constructor({ site, users }) {
    this.site = site;
    this.users = users;
    this.prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-nginx-'));
    // nginx's workers run as nobody when it is started as root: they read the
    // users file and reach the sockets through the directory's group.
    fs.chmodSync(this.prefix, 0o755);
    this.asRoot = process.geteuid() === 0;
    this.socketDir = path.join(this.prefix, 'run');
    fs.mkdirSync(this.socketDir);
    if (this.asRoot) fs.chownSync(this.socketDir, 0, NOBODY.gid);
    // Set-group-id: a socket made here gets the directory's group, nginx's.
    fs.chmodSync(this.socketDir, 0o2750);
  }

  socket(name) {
    return path.join(this.socketDir, name);
  }

  get origin() {
    return `https://${NAME}:${this.port}`;
  }

  // The options a server behind this nginx needs besides its own.
  serverArgs(socketName) {
    return [
      '--listen',
      this.socket(socketName),
      '--socket-mode',
      '660',
      '--allowed-origin',
      this.origin,
      '--base-path',
      '/term/',
      '--auth-header',
      'X-Remote-User',
    ];
  }

  async start() {
    this.port = await freePort();
    const { cert, key } = makeCertificate(this.prefix);
    const htpasswd = path.join(this.prefix, 'htpasswd');
    writeUsers(htpasswd, this.users);
    const siteFile = path.join(DEPLOY, this.site);
    const site = replaceAll(fs.readFileSync(siteFile, 'utf8'), siteFile, [
      ['listen 443 ssl;', `listen 127.0.0.1:${this.port} ssl;`],
      ['server_name term.example.org;', `server_name ${NAME};`],
      ['/etc/ssl/certs/qorvel-web.crt', cert],
      ['/etc/ssl/private/qorvel-web.key', key],
      ['/etc/nginx/qorvel-web.htpasswd', htpasswd],
      ['/etc/nginx/snippets/qorvel-web-proxy.conf', path.join(DEPLOY, 'qorvel-web-proxy.conf')],
      ['/run/qorvel-web/', `${this.socketDir}/`],
    ]);
    fs.writeFileSync(path.join(this.prefix, 'site.conf'), site);
    for (const dir of ['logs', 'tmp']) fs.mkdirSync(path.join(this.prefix, dir));
    const tmp = (name) => `${name}_temp_path ${path.join(this.prefix, 'tmp', name)};`;
    const conf = path.join(this.prefix, 'nginx.conf');
    fs.writeFileSync(
      conf,
      [
        this.asRoot ? `user ${NOBODY.user} ${NOBODY.group};` : '',
        'daemon off;',
        'worker_processes 1;',
        `pid ${path.join(this.prefix, 'nginx.pid')};`,
        `error_log ${path.join(this.prefix, 'logs', 'error.log')} info;`,
        'events { worker_connections 1024; }',
        'http {',
        `  access_log ${path.join(this.prefix, 'logs', 'access.log')};`,
        ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((name) => `  ${tmp(name)}`),
        `  include ${path.join(this.prefix, 'site.conf')};`,
        '}',
        '',
      ].join('\n'),
    );
    this.stderr = '';
    this.proc = spawn(
      'nginx',
      ['-p', this.prefix, '-c', conf, '-e', path.join(this.prefix, 'logs', 'error.log')],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    );
    this.proc.stderr.setEncoding('utf8').on('data', (text) => {
      this.stderr += text;
    });
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    await waitFor(
      'nginx to listen',
      async () => {
        if (this.proc.exitCode !== null)
          throw new Error(`nginx ended: ${this.stderr}${this.log()}`);
        return new Promise((resolve) => {
          const probe = net.connect(this.port, '127.0.0.1', () => {
            probe.destroy();
            resolve(true);
          });
          probe.on('error', () => resolve(false));
        });
      },
      15000,
      100,
    );
    return this;
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.prefix, 'logs', 'error.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // What a test's requests and live connections through this nginx take, as
  // `user` (helpers.request and LiveClient accept it in place of a server).
  front(user, password = this.users[user]) {
    const basic = `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
    return {
      https: true,
      port: this.port,
      origin: this.origin,
      host: `${NAME}:${this.port}`,
      token: null,
      target: { host: '127.0.0.1', port: this.port, servername: NAME, rejectUnauthorized: false },
      defaultHeaders: { Authorization: basic },
      liveHeaders: { Authorization: basic },
    };
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const killer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(killer);
    }
    fs.rmSync(this.prefix, { recursive: true, force: true });
  }
}

module.exports = { Nginx, NAME };
