#!/usr/bin/env node
'use strict';
// A web terminal on qorvel: serves one page, and for every page opened runs the
// application of this command line in a qorvel session of its own. Only a
// page that brings the server's token gets in.

const http = require('node:http');
const { Admission, connectionLimits, neededLimit, openFileLimit } = require('./lib/admission');
const { loadAssets } = require('./lib/assets');
const { makeToken } = require('./lib/auth');
const { makeLive } = require('./lib/live');
const { parseOptions, UsageError } = require('./lib/options');
const { makeHandler, makeUpgradeHandler } = require('./lib/routes');
const { SessionTable } = require('./lib/sessions');

const HOST = '127.0.0.1';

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

function main() {
  let options;
  let assets;
  try {
    options = parseOptions(process.argv.slice(2));
    if (options.help) {
      process.stdout.write(options.help);
      return;
    }
    assets = loadAssets();
  } catch (err) {
    failUsage(
      err instanceof UsageError ? err.message : `cannot load the page: ${err.message} (run npm ci)`,
    );
  }
  const limits = connectionLimits(options.maxSessions);
  if (!limits)
    failUsage(
      `the open-file limit ${openFileLimit()} is too low for --max-sessions ${options.maxSessions}: it needs ${neededLimit(options.maxSessions)} (ulimit -n)`,
    );
  const token = options.token || makeToken();
  delete process.env.QORVEL_WEB_TOKEN; // the sessions inherit the environment
  const table = new SessionTable({ ...options, log });
  const server = http.createServer();
  const admission = new Admission({ ...limits, log });
  const ctx = {
    assets,
    table,
    token,
    log,
    port: () => server.address().port,
    touch: (socket) => admission.touch(socket),
    prove: (socket) => admission.prove(socket),
  };
  const live = makeLive({ table, token, prove: ctx.prove, log });
  server.on('connection', (socket) => admission.admit(socket));
  server.on('request', makeHandler(ctx));
  server.on('upgrade', makeUpgradeHandler(ctx, live));
  server.once('error', (err) =>
    failUsage(`cannot listen on ${HOST}:${options.port}: ${err.message}`),
  );
  server.listen(options.port, HOST, () => {
    endOnSignals(server, live, admission, table);
    log(`running ${options.application.join(' ')} through ${options.qorvel} in ${options.cwd}`);
    log(`listening on http://${HOST}:${server.address().port}/`);
    // The token goes after '#': a browser sends that part of an address nowhere.
    log(`open http://${HOST}:${server.address().port}/#token=${token}`);
  });
}

main();
