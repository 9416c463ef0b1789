#!/usr/bin/env node
'use strict';
// A web terminal on qorvel: serves one page, and for every page opened runs the
// application of this command line in a qorvel session of its own. Only a
// browser that brings the server's token gets in.

const http = require('node:http');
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
function endOnSignals(server, live, table) {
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
  const token = options.token || makeToken();
  delete process.env.QORVEL_WEB_TOKEN; // the sessions inherit the environment
  const table = new SessionTable({ ...options, log });
  const server = http.createServer();
  const ctx = {
    assets,
    table,
    token,
    log,
    port: () => server.address().port,
    viewKeyOf: (id) => table.find(id)?.viewKey,
  };
  const live = makeLive({ table, log });
  server.on('request', makeHandler(ctx));
  server.on('upgrade', makeUpgradeHandler(ctx, live));
  server.once('error', (err) =>
    failUsage(`cannot listen on ${HOST}:${options.port}: ${err.message}`),
  );
  server.listen(options.port, HOST, () => {
    endOnSignals(server, live, table);
    log(`running ${options.application.join(' ')} through ${options.qorvel}`);
    log(`listening on http://${HOST}:${server.address().port}/`);
    log(`open http://${HOST}:${server.address().port}/?token=${token}`);
  });
}

main();
