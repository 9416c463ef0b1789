'use strict';
// Who may talk to this server, checked before anything else is looked at.
//
// - The request target must be well formed (else 400).
// - The Host header must name this server and a browser's Origin, when sent
//   (always for a WebSocket), must be this server: a foreign web site that
//   resolves its name to 127.0.0.1, or posts a form here, gets 403. "This
//   server" is its own address and the origins and hosts the command line
//   allows (the name a proxy is reached at).
//
// Then one of two gates. The token's, by default, for one person:
// - The owner's token (made at start or given by --token) reaches the page in
//   the address's fragment, which a browser sends to no server. The page keeps
//   it in the tab's own storage, which a page from another port cannot read,
//   and presents it itself: as `Authorization: Bearer` on a request, as the
//   first message on a live connection. No cookie carries it: a browser sends
//   cookies to every port of a host, so another local user's server would get it.
// - A read-only viewer brings its session's own secret instead, which opens
//   that session's view and nothing else.
// The proxy's (--auth-header), for many users: a proxy in front of the server
// authenticates them and names the user in a header. The header is believed
// only on a connection from the proxy (the Unix socket the server listens on,
// which only the proxy can reach, or a --trusted-proxy address); a request
// from anywhere else is refused, whatever it says. Each user has their own
// sessions and no other's: a session of another user is, to them, no session.
// The browser sends the proxy's credentials by itself, so a page of another
// site could make it send them here too: the Origin checks are what stop that,
// and in this mode a request that changes anything must carry an Origin.

const crypto = require('node:crypto');

// An origin-form target: a path of RFC 3986 characters with well-formed
// percent escapes, and an optional query. `//[`, `//%` or `*` are not.
const TARGET = /^(\/(?:[A-Za-z0-9\-._~!$&'()*+,;=:@/]|%[0-9A-Fa-f]{2})*)(?:\?([^#\s]*))?$/;

// Returns {path, query} or null when the target is malformed.
function parseTarget(url) {
  const match = TARGET.exec(url || '');
  if (!match || match[1].startsWith('//')) return null;
  return { path: match[1], query: new URLSearchParams(match[2] || '') };
}

// Compares two secrets in a time that does not depend on where they differ.
function sameSecret(given, expected) {
  if (typeof given !== 'string' || typeof expected !== 'string') return false;
  const hash = (text) => crypto.createHash('sha256').update(text).digest();
  return crypto.timingSafeEqual(hash(given), hash(expected));
}

const LOOPBACK = new Set(['127.0.0.1', '::1', 'localhost']);

// The Host and Origin values that name this server: for an address and port
// it listens on, that address (for a loopback one, 127.0.0.1 and localhost)
// over http; then every --allowed-origin (its host too) and --allowed-host.
function acceptedNames({ listen, port, allowedOrigins, allowedHosts }) {
  const hosts = [];
  if (listen.kind === 'tcp') {
    const names = LOOPBACK.has(listen.host) ? ['127.0.0.1', 'localhost'] : [listen.host];
    hosts.push(...names.map((name) => `${name.includes(':') ? `[${name}]` : name}:${port}`));
  }
  const origins = hosts.map((host) => `http://${host}`);
  for (const origin of allowedOrigins) {
    const url = new URL(origin);
    origins.push(url.origin);
    hosts.push(url.host);
  }
  hosts.push(...allowedHosts);
  return { hosts: new Set(hosts), origins: new Set(origins) };
}

function isOwnOrigin(req, names, { originRequired }) {
  if (!names.hosts.has(String(req.headers.host).toLowerCase())) return false;
  const origin = req.headers.origin;
  if (origin === undefined) return !originRequired;
  return names.origins.has(origin.toLowerCase());
}

// What a request's `Authorization: Bearer <token>` proves: 'owner', or why
// not: 'none' (no credential came: 401) or 'wrong' (one came and is wrong: 403).
function bearer(req, token) {
  const header = req.headers.authorization;
  if (header === undefined) return 'none';
  const match = /^Bearer (\S+)$/.exec(header);
  return match && sameSecret(match[1], token) ? 'owner' : 'wrong';
}

// What the first message of a live connection proves, `{"t":"auth", token}`
// or `{"t":"auth", key}`: 'owner', 'viewer' (the key of `viewKey`), or 'none'
// / 'wrong' as above. `viewKey` is undefined where no key opens anything.
function liveCredential(message, { token, viewKey }) {
  if (!isObject(message) || message.t !== 'auth') return 'none';
  if (sameSecret(message.token, token)) return 'owner';
  if (viewKey !== undefined && sameSecret(message.key, viewKey)) return 'viewer';
  return typeof message.token === 'string' || typeof message.key === 'string' ? 'wrong' : 'none';
}

// A JSON object, not an array or null: the only kind of message there is.
function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function makeToken() {
  return crypto.randomBytes(24).toString('base64url');
}

// The names a proxy may give: they go into the log, the sessions' environment
// and their listing, so nothing that could be read as something else.
const USER = /^[A-Za-z0-9][A-Za-z0-9._@+-]{0,127}$/;

const REFUSED = {
  none: [401, 'send the token that the server printed as "Authorization: Bearer <token>"'],
  wrong: [403, 'wrong token'],
  stranger: [403, 'this server is reached through its proxy only'],
  unnamed: [401, 'the proxy named no user'],
  badName: [403, 'the proxy named a user this server does not take'],
};

// The token's gate. identify(req) -> {who, user: null}: who is 'owner', or
// 'none' / 'wrong' for a missing or wrong token (only the session endpoints
// need it: the pages hold no secret).
function tokenGate(token) {
  return {
    mode: 'token',
    everyRequest: false,
    identify: (req) => ({ who: bearer(req, token), user: null }),
    refusal: (who) => REFUSED[who],
    live: (message, session) => liveCredential(message, { token, viewKey: session?.viewKey }),
  };
}

// Whether `socket` comes from the proxy: the server's Unix socket (no peer
// address), or an address of `trusted` (a net.BlockList).
function fromProxy(socket, trusted) {
  const address = socket.remoteAddress;
  if (address === undefined) return true;
  return trusted.check(address, socket.remoteFamily === 'IPv6' ? 'ipv6' : 'ipv4');
}

// The proxy's gate: identify(req) -> {who, user}, who 'owner' for a request
// of the proxy that names one acceptable user in `header`, else 'stranger'
// (not from the proxy), 'unnamed' or 'badName'. Every request must pass it.
function proxyGate(header, trusted) {
  return {
    mode: 'proxy',
    everyRequest: true,
    identify(req) {
      if (!fromProxy(req.socket, trusted)) return { who: 'stranger', user: null };
      const values = req.headersDistinct[header];
      if (values === undefined) return { who: 'unnamed', user: null };
      if (values.length !== 1 || !USER.test(values[0])) return { who: 'badName', user: null };
      return { who: 'owner', user: values[0] };
    },
    refusal: (who) => REFUSED[who],
    // The user was named at the upgrade; the first message only opens the stream.
    live: (message) => (isObject(message) && message.t === 'auth' ? 'owner' : 'none'),
  };
}

module.exports = {
  parseTarget,
  acceptedNames,
  isOwnOrigin,
  bearer,
  liveCredential,
  isObject,
  makeToken,
  tokenGate,
  proxyGate,
  USER,
};
