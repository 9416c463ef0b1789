#!/usr/bin/env node
'use strict';
// A web terminal on qorvel: serves one page, and for every page opened runs the
// application of this command line in a qorvel session of its own. Only a
// page that brings the server's token gets in, or, behind a proxy that names
// its users, each user to their own sessions.

const http = require('node:http');
const { Admission, connectionLimits, neededLimit, openFileLimit } = require('./lib/admission');
const { loadAssets } = require('./lib/assets');
const { acceptedNames, makeToken, proxyGate, tokenGate } = require('./lib/auth');
const { listenOn, describeListen, trustsLoopback } = require('./lib/listen');
const { makeLive } = require('./lib/live');
const { parseOptions, UsageError } = require('./lib/options');
const { makeHandler, makeUpgradeHandler, makePaths } = require('./lib/routes');
const { SessionTable } = require('./lib/sessions');

function log(line) {
  process.stdout.write(`qorvel-web: ${line}\n`);
}

function failUsage(message) {
  process.stderr.write(`qorvel-web: ${message}\n`);
  process.exit(1);
}

// On the first signal the sessions get their clean-up; a second one hurries.
function endOnSignals(server, live, admission, table) {
  let ending = false;
  const onSignal = async (signal) => {
    if (ending) {
      for (const session of table.sessions.values()) session.terminate('SIGKILL');
      return;
    }
    ending = true;
    server.close();
    server.closeAllConnections();
    live.close();
    admission.close();
    await table.endAll();
    for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.removeAllListeners(sig);
    process.kill(process.pid, signal);
  };
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, onSignal);
}

function readOptions() {
  try {
    const options = parseOptions(process.argv.slice(2));
    if (options.help) {
      process.stdout.write(options.help);
      process.exit(0);
    }
    return { options, assets: loadAssets(options) };
  } catch (err) {
    return failUsage(
      err instanceof UsageError ? err.message : `cannot load the page: ${err.message} (run npm ci)`,
    );
  }
}

// What the log tells the person who started the server: where it listens,
// and what to open.
function tellAddress(server, options, token) {
  const where = describeListen(server, options.listen);
  log(`running ${options.application.join(' ')} through ${options.qorvel} in ${options.cwd}`);
  log(`listening on ${where}${options.listen.kind === 'tcp' ? options.basePath : ''}`);
  const { listen } = options;
  if (listen.kind === 'tcp' && !['127.0.0.1', '::1', 'localhost'].includes(listen.host))
    log(
      `${listen.host} is reachable from other machines over plain HTTP: put a proxy with TLS in front`,
    );
  const open = options.allowedOrigins[0] ?? where;
  if (options.authHeader) {
    log(
      `open ${open}${options.basePath} through the proxy: it names the user in ${options.authHeader}`,
    );
    if (trustsLoopback(options.trustedProxyList))
      log(
        'the trusted proxy is a loopback address: every local user can connect from it and name any user; prefer a Unix socket',
      );
  } else if (token !== null)
    // The token goes after '#': a browser sends that part of an address nowhere.
    log(`open ${open}${options.basePath}#token=${token}`);
}

async function main() {
  const { options, assets } = readOptions();
  const limits = connectionLimits(options.maxSessions);
  if (!limits)
    failUsage(
      `the open-file limit ${openFileLimit()} is too low for --max-sessions ${options.maxSessions}: it needs ${neededLimit(options.maxSessions)} (ulimit -n)`,
    );
  const token = options.authHeader ? null : options.token || makeToken();
  // The sessions inherit the environment: no secret, and no user name but theirs.
  delete process.env.QORVEL_WEB_TOKEN;
  delete process.env.QORVEL_WEB_USER;
  const gate = options.authHeader
    ? proxyGate(options.authHeader, options.trustedProxyList)
    : tokenGate(token);
  const table = new SessionTable({ ...options, log });
  const server = http.createServer();
  const admission = new Admission({ ...limits, log });
  const paths = makePaths(options.serverId);
  let names = null;
  const ctx = {
    assets,
    table,
    gate,
    log,
    basePath: options.basePath,
    paths,
    sessionPath: (kind, id) => `${options.basePath}${paths.own}${kind}/${id}`,
    names: () => (names ??= acceptedNames({ ...options, port: server.address()?.port })),
    touch: (socket) => admission.touch(socket),
    prove: (socket) => admission.prove(socket),
  };
  const live = makeLive({ table, gate, prove: ctx.prove, log, sessionPath: ctx.sessionPath });
  server.on('connection', (socket) => admission.admit(socket));
  server.on('request', makeHandler(ctx));
  server.on('upgrade', makeUpgradeHandler(ctx, live));
  try {
    await listenOn(server, options.listen, { socketMode: options.socketMode });
  } catch (err) {
    const where =
      options.listen.kind === 'tcp'
        ? `${options.listen.host}:${options.listen.port}`
        : options.listen.path;
    failUsage(
      err.message.startsWith('cannot listen')
        ? err.message
        : `cannot listen on ${where}: ${err.message}`,
    );
  }
  server.on('error', (err) => log(`the server: ${err.message}`));
  endOnSignals(server, live, admission, table);
  tellAddress(server, options, token);
}

main();
