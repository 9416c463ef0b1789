'use strict';
// The HTTP face of the sessions:
//   GET  /                      the page (and its fixed assets)
//   POST /sessions              start a session, answer {"id": ...}
//   GET  /sessions/<id>/output  one fetch of <id>_out: its bytes, or 410 once ended
//   POST /sessions/<id>/input   the body is typed into <id>_in
//
// Only this machine's own pages may talk to it: the Host header must name this
// server (a foreign site that resolves its name to 127.0.0.1 sends its own name),
// and a browser's Origin, when sent, must be this server.

const { readBody, BodyTooLargeError } = require('./body');
const { SessionBusyError } = require('./session');

const INPUT_LIMIT = 16384;
const START_BODY_LIMIT = 1024;
const SESSION_PATH = /^\/sessions\/([0-9a-f]{32})\/(output|input)$/;

function send(res, status, body = '', type = 'text/plain; charset=utf-8') {
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(body);
}

function sendText(res, status, text) {
  send(res, status, `${text}\n`);
}

function allowedHosts(port) {
  return new Set([`127.0.0.1:${port}`, `localhost:${port}`]);
}

function isOwnRequest(req, port) {
  const hosts = allowedHosts(port);
  if (!hosts.has(req.headers.host)) return false;
  const origin = req.headers.origin;
  return origin === undefined || [...hosts].some((host) => origin === `http://${host}`);
}

function serveAsset(res, asset) {
  res.writeHead(200, {
    'Content-Type': asset.type,
    'Content-Length': asset.body.length,
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
    // xterm.js puts its theme into a <style> element of its own.
    'Content-Security-Policy': "default-src 'self'; style-src 'self' 'unsafe-inline'",
  });
  res.end(asset.body);
}

async function startSession(table, req, res) {
  await readBody(req, START_BODY_LIMIT);
  const session = await table.start();
  if (!session) return sendText(res, 503, 'too many sessions');
  send(res, 201, JSON.stringify({ id: session.id }), 'application/json');
}

// Hands the page one batch. Bytes that could not reach it (it went away while
// the fetch ran) are kept for the next fetch.
async function fetchOutput(session, req, res) {
  const gone = new AbortController();
  res.once('close', () => gone.abort());
  const bytes = await session.fetch(gone.signal);
  if (bytes === null) return sendText(res, 410, 'session ended');
  if (gone.signal.aborted) return session.giveBack(bytes);
  send(res, 200, bytes, 'application/octet-stream');
}

async function typeInput(session, req, res) {
  if (req.headers['content-type'] !== 'application/octet-stream')
    return sendText(res, 415, 'input must be application/octet-stream');
  const bytes = await readBody(req, INPUT_LIMIT);
  if (!(await session.type(bytes))) return sendText(res, 410, 'session ended');
  send(res, 204);
}

function methodNotAllowed(res, allow) {
  res.setHeader('Allow', allow);
  sendText(res, 405, 'method not allowed');
}

async function route(ctx, req, res) {
  const { pathname } = new URL(req.url, 'http://localhost');
  const asset = ctx.assets.get(pathname);
  if (asset) return req.method === 'GET' ? serveAsset(res, asset) : methodNotAllowed(res, 'GET');
  if (pathname === '/sessions')
    return req.method === 'POST' ? startSession(ctx.table, req, res) : methodNotAllowed(res, 'POST');
  const match = SESSION_PATH.exec(pathname);
  const session = match && ctx.table.find(match[1]);
  if (!session) return sendText(res, 404, 'no such session');
  if (match[2] === 'output') return req.method === 'GET' ? fetchOutput(session, req, res) : methodNotAllowed(res, 'GET');
  return req.method === 'POST' ? typeInput(session, req, res) : methodNotAllowed(res, 'POST');
}

function reportFailure(ctx, res, err) {
  if (res.headersSent) return res.destroy();
  if (err instanceof BodyTooLargeError) {
    res.setHeader('Connection', 'close');
    return sendText(res, 413, err.message);
  }
  if (err instanceof SessionBusyError) return sendText(res, 409, err.message);
  if (err.code === 'ETIMEDOUT') return sendText(res, 503, err.message);
  ctx.log(`${res.req.method} ${res.req.url} failed: ${err.message}`);
  sendText(res, 500, err.message);
}

// Returns the request listener of the server that listens on `port`.
function makeHandler(ctx) {
  return (req, res) => {
    if (!isOwnRequest(req, ctx.port())) return sendText(res, 403, 'forbidden');
    route(ctx, req, res).catch((err) => reportFailure(ctx, res, err));
  };
}

module.exports = { makeHandler, INPUT_LIMIT };
