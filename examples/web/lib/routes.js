'use strict';
// The HTTP face of the sessions (every request also passes lib/auth.js). Paths
// are under the base path B (--base-path, default /); a session's own paths
// also carry the server's id I when it has one (B + I/s/<id>), which a proxy in
// front of several servers routes on.
//   GET    B                     the token's gate: the page that starts a session
//                                and moves to its path; the proxy's: the user's
//                                sessions, to reattach or end
//   GET    B new                 the page that starts a session
//   GET    B I/s/<id>            the page of that session (a reload re-attaches)
//   GET    B I/v/<id>            the read-only page of that session
//   GET    B I/r/<id>            the page that plays its recording
//   GET    B assets/<file>       the pages' fixed files
//   POST   B sessions            start a session: {"cols", "rows"} ->
//                                201 {"id", "path"}
//   GET    B sessions            the sessions of the caller: {"user", "sessions"}
//   DELETE B I/sessions/<id>     end that session
//   GET    B I/sessions/<id>/recording
//                                its recording, asciicast v2 (lib/recording.js)
//   WebSocket B I/s/<id>/live    the owner's stream (lib/live.js)
//   WebSocket B I/v/<id>/live    a viewer's stream
// With the token's gate only the session endpoints need the token
// (`Authorization: Bearer <token>`): the pages and their files hold no secret,
// a navigation cannot carry a header, and the secret must not ride in a
// cookie. The page takes the secret from the address's fragment and brings it
// itself. With the proxy's gate every request needs the proxy's user.

const { readBody, BodyTooLargeError } = require('./body');
const { parseTarget, isOwnOrigin, isObject } = require('./auth');
const { StartError } = require('./sessions');
const { writeRecording } = require('./recording');

const START_BODY_LIMIT = 1024;
const ID = '([0-9a-f]{32})';
const DEFAULT_SIZE = { cols: 80, rows: 24 };
const CHANGES = new Set(['POST', 'DELETE', 'PUT', 'PATCH']);

// The paths of one server, relative to its base path.
function makePaths(serverId) {
  const own = serverId ? `${serverId}/` : '';
  return {
    own, // what a session's paths begin with
    page: new RegExp(`^${own}(s|v)/${ID}$`),
    live: new RegExp(`^${own}(s|v)/${ID}/live$`),
    session: new RegExp(`^${own}sessions/${ID}$`),
    recording: new RegExp(`^${own}sessions/${ID}/recording$`),
    player: new RegExp(`^${own}r/${ID}$`),
  };
}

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

function sendJson(res, status, value) {
  send(res, status, JSON.stringify(value), 'application/json');
}

function serveAsset(res, asset) {
  res.writeHead(200, {
    'Content-Type': asset.type,
    'Content-Length': asset.body.length,
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    // xterm.js puts its theme into a <style> element of its own; the player
    // runs its terminal as WebAssembly. No other page may frame this one: a
    // frame of it in another port's page would run the terminal where that
    // page lays out what the owner clicks.
    'Content-Security-Policy': `default-src 'self'; script-src 'self'${asset.wasm ? " 'wasm-unsafe-eval'" : ''}; style-src 'self' 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'none'`,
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

async function startSession(ctx, req, res, user) {
  const size = parseStartBody((await readBody(req, START_BODY_LIMIT)).toString());
  if (!size) return sendText(res, 400, 'the body must be a JSON object: {"cols": N, "rows": N}');
  let session;
  try {
    session = await ctx.table.start({ ...size, user });
  } catch (err) {
    if (err instanceof RangeError) return sendText(res, 400, err.message);
    if (err instanceof StartError)
      return sendText(res, 503, `cannot start a session now: ${err.message}`);
    throw err;
  }
  if (session === 'user') return sendText(res, 503, 'you run as many sessions as you may');
  if (!session) return sendText(res, 503, 'too many sessions');
  sendJson(res, 201, { id: session.id, path: ctx.sessionPath('s', session.id) });
}

// What the list shows of a session.
function describe(ctx, session) {
  return {
    id: session.id,
    path: ctx.sessionPath('s', session.id),
    application: session.application,
    cols: session.cols,
    rows: session.rows,
    started: session.startedAt.toISOString(),
    viewers: session.viewerCount(),
    attached: session.pages.size > 0,
    ended: session.appEnded || session.ended,
    recording: session.timing === null ? null : ctx.sessionPath('r', session.id),
  };
}

function listSessions(ctx, res, user) {
  sendJson(res, 200, { user, sessions: ctx.table.list(user).map((s) => describe(ctx, s)) });
}

function endSession(ctx, res, id, user) {
  const session = ctx.table.find(id, user);
  if (!session) return sendText(res, 404, 'no such session');
  session.end('ended from the list');
  send(res, 204);
}

// The recording streams as it is made: a session of hours is not held in memory.
async function sendRecording(ctx, res, id, user) {
  const session = ctx.table.find(id, user);
  if (!session) return sendText(res, 404, 'no such session');
  if (session.timing === null) return sendText(res, 404, 'this session keeps no recording');
  res.writeHead(200, {
    'Content-Type': 'application/x-asciicast',
    'Content-Disposition': `attachment; filename="qorvel-${id}.cast"`,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  await writeRecording(session, res);
  res.end();
}

function methodNotAllowed(res, allow) {
  res.setHeader('Allow', allow);
  sendText(res, 405, 'method not allowed');
}

// The page a path under the base shows, or undefined.
function pageFor(ctx, rel) {
  if (rel === '') return ctx.assets.get(ctx.gate.mode === 'proxy' ? '/list' : '/');
  if (rel === 'new' || ctx.paths.page.test(rel)) return ctx.assets.get('/');
  if (ctx.paths.player.test(rel)) return ctx.assets.get('/player');
  if (rel.startsWith('assets/')) return ctx.assets.get(`/${rel}`);
  return undefined;
}

// The session endpoints, which need the owner; null when `rel` is none.
function sessionEndpoint(ctx, req, res, rel, user) {
  if (rel === 'sessions') {
    if (req.method === 'POST') return startSession(ctx, req, res, user);
    if (req.method === 'GET') return listSessions(ctx, res, user);
    return methodNotAllowed(res, 'GET, POST');
  }
  const recording = ctx.paths.recording.exec(rel);
  if (recording)
    return req.method === 'GET'
      ? sendRecording(ctx, res, recording[1], user)
      : methodNotAllowed(res, 'GET');
  const match = ctx.paths.session.exec(rel);
  if (!match) return null;
  if (req.method !== 'DELETE') return methodNotAllowed(res, 'DELETE');
  return endSession(ctx, res, match[1], user);
}

async function route(ctx, req, res, rel) {
  const { who, user } = ctx.gate.identify(req);
  if (who === 'owner') ctx.prove(req.socket);
  else if (ctx.gate.everyRequest) return sendText(res, ...ctx.gate.refusal(who));
  const isEndpoint =
    rel === 'sessions' || ctx.paths.session.test(rel) || ctx.paths.recording.test(rel);
  if (isEndpoint) {
    if (who !== 'owner') return sendText(res, ...ctx.gate.refusal(who));
    return sessionEndpoint(ctx, req, res, rel, user);
  }
  const asset = pageFor(ctx, rel);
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

// Checks what every request, plain or WebSocket, must pass. Returns {rel}, the
// path under the base, or {status, text} for the refusal. Behind the proxy's
// gate a request that changes something must say where it comes from: the
// browser sends the proxy's credentials by itself.
function admit(ctx, req, { upgrade }) {
  const target = parseTarget(req.url);
  if (!target) return { status: 400, text: 'malformed request target' };
  const originRequired = upgrade || (ctx.gate.everyRequest && CHANGES.has(req.method));
  if (!isOwnOrigin(req, ctx.names(), { originRequired })) return { status: 403, text: 'forbidden' };
  if (!target.path.startsWith(ctx.basePath)) return { status: 404, text: 'not found' };
  return { rel: target.path.slice(ctx.basePath.length) };
}

// Returns the request listener of the server; `ctx` has assets, table, gate,
// basePath, paths, sessionPath(kind, id), names(), log, and touch(socket) and
// prove(socket) of the connections' admission.
function makeHandler(ctx) {
  return (req, res) => {
    ctx.touch(req.socket);
    const { rel, status, text } = admit(ctx, req, { upgrade: false });
    if (rel === undefined) return sendText(res, status, text);
    route(ctx, req, res, rel).catch((err) => reportFailure(ctx, res, err));
  };
}

// Returns the server's 'upgrade' listener: a WebSocket to I/s/<id>/live for
// the owner, I/v/<id>/live for a viewer of that session. With the token's gate
// its first message shows the secret (lib/live.js), so no secret rides in the
// request; with the proxy's the request must name the user.
function makeUpgradeHandler(ctx, live) {
  const refuse = (socket, status, text) => {
    socket.end(
      `HTTP/1.1 ${status} ${text}\r\nContent-Type: text/plain\r\nContent-Length: ${text.length + 1}\r\nConnection: close\r\n\r\n${text}\n`,
    );
  };
  return (req, socket, head) => {
    socket.on('error', () => socket.destroy());
    const { rel, status, text } = admit(ctx, req, { upgrade: true });
    if (rel === undefined) return refuse(socket, status, text);
    const { who, user } = ctx.gate.identify(req);
    if (ctx.gate.everyRequest && who !== 'owner') return refuse(socket, ...ctx.gate.refusal(who));
    const match = ctx.paths.live.exec(rel);
    if (!match) return refuse(socket, 404, 'not found');
    live.upgrade(req, socket, head, {
      id: match[2],
      role: match[1] === 's' ? 'owner' : 'viewer',
      user,
    });
  };
}

module.exports = { makeHandler, makeUpgradeHandler, makePaths };
