'use strict';
// The HTTP face of the sessions (every request also passes lib/auth.js):
//   GET  /                    the page; it starts a session and moves to /s/<id>
//   GET  /s/<id>              the page of that session (a reload re-attaches)
//   GET  /v/<id>              the read-only page of that session
//   GET  /assets/<file>       the page's fixed files
//   POST /sessions            start a session, with `Authorization: Bearer <token>`:
//                             {"cols", "rows"} -> 201 {"id", "path"}
//   WebSocket /s/<id>/live    the owner's stream (lib/live.js)
//   WebSocket /v/<id>/live    a viewer's stream
// The page and its files hold no secret, so they go to anyone who passes the
// Host and Origin checks: a navigation cannot carry a header, and the secret
// must not ride in a cookie. The page takes the secret from the address's
// fragment and brings it to POST /sessions and to its live connection.

const { readBody, BodyTooLargeError } = require('./body');
const { parseTarget, isOwnOrigin, bearer, isObject } = require('./auth');
const { StartError } = require('./sessions');

const START_BODY_LIMIT = 1024;
const ID = '([0-9a-f]{32})';
const PAGE = new RegExp(`^/(?:[sv]/${ID})?$`);
const LIVE = new RegExp(`^/(s|v)/${ID}/live$`);
const DEFAULT_SIZE = { cols: 80, rows: 24 };

function send(res, status, body = '', type = 'text/plain; charset=utf-8', headers = {}) {
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(body);
}

function sendText(res, status, text, headers) {
  send(res, status, `${text}\n`, undefined, headers);
}

const REFUSALS = {
  none: [401, 'send the token that the server printed as "Authorization: Bearer <token>"'],
  wrong: [403, 'wrong token'],
};

function serveAsset(res, asset) {
  res.writeHead(200, {
    'Content-Type': asset.type,
    'Content-Length': asset.body.length,
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    // xterm.js puts its theme into a <style> element of its own. No other
    // page may frame this one: a frame of it in another port's page would
    // run the terminal where that page lays out what the owner clicks.
    'Content-Security-Policy':
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
    'X-Frame-Options': 'DENY',
  });
  res.end(asset.body);
}

// The size a start's body asks for, or null when the body is not a JSON
// object of `cols` and `rows` (an empty body asks for the default).
function parseStartBody(body) {
  if (body.trim() === '') return DEFAULT_SIZE;
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  if (!isObject(value) || Object.keys(value).some((key) => key !== 'cols' && key !== 'rows'))
    return null;
  return { ...DEFAULT_SIZE, ...value };
}

async function startSession(table, req, res) {
  const size = parseStartBody((await readBody(req, START_BODY_LIMIT)).toString());
  if (!size) return sendText(res, 400, 'the body must be a JSON object: {"cols": N, "rows": N}');
  let session;
  try {
    session = await table.start(size);
  } catch (err) {
    if (err instanceof RangeError) return sendText(res, 400, err.message);
    if (err instanceof StartError)
      return sendText(res, 503, `cannot start a session now: ${err.message}`);
    throw err;
  }
  if (!session) return sendText(res, 503, 'too many sessions');
  send(res, 201, JSON.stringify({ id: session.id, path: `/s/${session.id}` }), 'application/json');
}

function methodNotAllowed(res, allow) {
  res.setHeader('Allow', allow);
  sendText(res, 405, 'method not allowed');
}

async function route(ctx, req, res, target) {
  const who = bearer(req, ctx.token);
  if (who === 'owner') ctx.prove(req.socket);
  if (target.path === '/sessions') {
    if (req.method !== 'POST') return methodNotAllowed(res, 'POST');
    if (who !== 'owner') return sendText(res, ...REFUSALS[who]);
    return startSession(ctx.table, req, res);
  }
  const asset = PAGE.test(target.path)
    ? ctx.assets.get('/')
    : target.path.startsWith('/assets/') && ctx.assets.get(target.path);
  if (asset) return req.method === 'GET' ? serveAsset(res, asset) : methodNotAllowed(res, 'GET');
  sendText(res, 404, 'not found');
}

function reportFailure(ctx, res, err) {
  if (res.headersSent) return res.destroy();
  if (err instanceof BodyTooLargeError) {
    res.setHeader('Connection', 'close');
    return sendText(res, 413, err.message);
  }
  ctx.log(`${res.req.method} ${res.req.url} failed: ${err.message}`);
  sendText(res, 500, err.message);
}

// Checks what every request, plain or WebSocket, must pass. Returns
// {target} or {status, text} for the refusal.
function admit(ctx, req, { upgrade }) {
  const target = parseTarget(req.url);
  if (!target) return { status: 400, text: 'malformed request target' };
  if (!isOwnOrigin(req, ctx.port(), { originRequired: upgrade }))
    return { status: 403, text: 'forbidden' };
  return { target };
}

// Returns the request listener of the server; `ctx` has assets, table, token,
// log, port(), and touch(socket) and prove(socket) of the connections' admission.
function makeHandler(ctx) {
  return (req, res) => {
    ctx.touch(req.socket);
    const { target, status, text } = admit(ctx, req, { upgrade: false });
    if (!target) return sendText(res, status, text);
    route(ctx, req, res, target).catch((err) => reportFailure(ctx, res, err));
  };
}

// Returns the server's 'upgrade' listener: a WebSocket to /s/<id>/live for the
// owner, /v/<id>/live for a viewer of that session. Its first message shows
// the secret (lib/live.js), so no secret rides in the request.
function makeUpgradeHandler(ctx, live) {
  const refuse = (socket, status, text) => {
    socket.end(
      `HTTP/1.1 ${status} ${text}\r\nContent-Type: text/plain\r\nContent-Length: ${text.length + 1}\r\nConnection: close\r\n\r\n${text}\n`,
    );
  };
  return (req, socket, head) => {
    socket.on('error', () => socket.destroy());
    const { target, status, text } = admit(ctx, req, { upgrade: true });
    if (!target) return refuse(socket, status, text);
    const match = LIVE.exec(target.path);
    if (!match) return refuse(socket, 404, 'not found');
    live.upgrade(req, socket, head, match[2], match[1] === 's' ? 'owner' : 'viewer');
  };
}

module.exports = { makeHandler, makeUpgradeHandler };
