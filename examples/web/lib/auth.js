'use strict';
// Who may talk to this server, checked before anything else is looked at.
//
// - The request target must be well formed (else 400).
// - The Host header must name this server and a browser's Origin, when sent
//   (always for a WebSocket), must be this server: a foreign web site that
//   resolves its name to 127.0.0.1, or posts a form here, gets 403.
// - The owner's token (made at start or given by --token) reaches the page in
//   the address's fragment, which a browser sends to no server. The page keeps
//   it in the tab's own storage, which a page from another port cannot read,
//   and presents it itself: as `Authorization: Bearer` on a request, as the
//   first message on a live connection. No cookie carries it: a browser sends
//   cookies to every port of a host, so another local user's server would get it.
// - A read-only viewer brings its session's own secret instead, which opens
//   that session's view and nothing else.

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

function isOwnOrigin(req, port, { originRequired }) {
  const hosts = [`127.0.0.1:${port}`, `localhost:${port}`];
  if (!hosts.includes(req.headers.host)) return false;
  const origin = req.headers.origin;
  if (origin === undefined) return !originRequired;
  return hosts.some((host) => origin === `http://${host}`);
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

module.exports = { parseTarget, isOwnOrigin, bearer, liveCredential, isObject, makeToken };
