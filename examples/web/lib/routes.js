'use strict';
// The HTTP face of the sessions (every request also passes lib/auth.js):
//   GET  /                    the page; it starts a session and moves to /s/<id>
//   GET  /s/<id>              the page of that session (a reload re-attaches)
//   GET  /v/<id>              the read-only page of that session
//   GET  /assets/<file>       the page's fixed files
//   POST /sessions            start a session: {"cols", "rows"} -> 201 {"id", "path"}
//   WebSocket /s/<id>/live    the owner's stream (lib/live.js)
//   WebSocket /v/<id>/live    a viewer's stream
// A first request may carry the secret in the query (`?token=` for the owner,
// `?key=` on /v/<id>); it is then set as a cookie and the browser is sent to
// the same path without it, so the secret does not stay in the address bar.

const { readBody, BodyTooLargeError } = require('./body');
const {
  parseTarget,
  isOwnOrigin,
  credentials,
  anyViewer,
  cookieHeader,
  TOKEN_COOKIE,
  viewCookie,
} = require('./auth');

const START_BODY_LIMIT = 1024;
const ID = '([0-9a-f]{32})';
const PAGE = new RegExp(`^/(?:s/${ID})?$`);
const VIEW_PAGE = new RegExp(`^/v/${ID}$`);
const LIVE = new RegExp(`^/(s|v)/${ID}/live$`);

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
  none: [401, 'open the address with the token that the server printed'],
  wrong: [403, 'wrong token or key'],
};

function serveAsset(res, asset) {
  res.writeHead(200, {
    'Content-Type': asset.type,
    'Content-Length': asset.body.length,
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    // xterm.js puts its theme into a <style> element of its own.
    'Content-Security-Policy':
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'",
  });
  res.end(asset.body);
}

// Takes a secret out of the address: the cookie keeps it, the page's URL does not.
function keepInCookie(res, target, name, value) {
  const rest = new URLSearchParams(target.query);
  rest.delete('token');
  rest.delete('key');
  const query = rest.toString();
  send(res, 303, '', undefined, {
    'Set-Cookie': cookieHeader(name, value),
    Location: target.path + (query ? `?${query}` : ''),
  });
}

async function startSession(table, req, res) {
  const body = (await readBody(req, START_BODY_LIMIT)).toString();
  let size;
  try {
    size = JSON.parse(body || '{}');
  } catch {
    return sendText(res, 400, 'the body must be JSON: {"cols": N, "rows": N}');
  }
  const { cols = 80, rows = 24 } = size || {};
  let session;
  try {
    session = await table.start({ cols, rows });
  } catch (err) {
    if (err instanceof RangeError) return sendText(res, 400, err.message);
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
  const viewMatch = VIEW_PAGE.exec(target.path);
  const who = credentials(req, target, {
    token: ctx.token,
    viewOf: viewMatch?.[1],
    viewKeyOf: ctx.viewKeyOf,
  });
  const asset = target.path.startsWith('/assets/') && ctx.assets.get(target.path);
  if (asset && (who === 'owner' || anyViewer(req, ctx.viewKeyOf)))
    return req.method === 'GET' ? serveAsset(res, asset) : methodNotAllowed(res, 'GET');
  if (viewMatch && who === 'viewer') {
    if (req.method !== 'GET') return methodNotAllowed(res, 'GET');
    if (target.query.has('key'))
      return keepInCookie(res, target, viewCookie(viewMatch[1]), target.query.get('key'));
    return serveAsset(res, ctx.assets.get('/'));
  }
  if (who !== 'owner') return sendText(res, ...REFUSALS[who === 'viewer' ? 'wrong' : who]);
  if (PAGE.test(target.path) || viewMatch) {
    if (req.method !== 'GET') return methodNotAllowed(res, 'GET');
    if (target.query.has('token')) return keepInCookie(res, target, TOKEN_COOKIE, ctx.token);
    return serveAsset(res, ctx.assets.get('/'));
  }
  if (target.path === '/sessions')
    return req.method === 'POST'
      ? startSession(ctx.table, req, res)
      : methodNotAllowed(res, 'POST');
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
// log, port(), viewKeyOf(id).
function makeHandler(ctx) {
  return (req, res) => {
    const { target, status, text } = admit(ctx, req, { upgrade: false });
    if (!target) return sendText(res, status, text);
    route(ctx, req, res, target).catch((err) => reportFailure(ctx, res, err));
  };
}

// Returns the server's 'upgrade' listener: a WebSocket to /s/<id>/live for the
// owner, /v/<id>/live for a viewer of that session.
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
    const viewOf = match && match[1] === 'v' ? match[2] : undefined;
    const who = credentials(req, target, { token: ctx.token, viewOf, viewKeyOf: ctx.viewKeyOf });
    if (who === 'none' || who === 'wrong') return refuse(socket, ...REFUSALS[who]);
    if (!match) return refuse(socket, 404, 'not found');
    if (match[1] === 's' && who !== 'owner') return refuse(socket, ...REFUSALS.wrong);
    live.upgrade(req, socket, head, match[2], match[1] === 's' ? 'owner' : 'viewer');
  };
}

module.exports = { makeHandler, makeUpgradeHandler };
