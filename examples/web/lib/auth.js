'use strict';
// Who may talk to this server, checked before anything else is looked at.
//
// - The request target must be well formed (else 400).
// - The Host header must name this server and a browser's Origin, when sent
//   (always for a WebSocket), must be this server: a foreign web site that
//   resolves its name to 127.0.0.1, or posts a form here, gets 403.
// - The owner's token (made at start or given by --token) must come with the
//   request: in the `token` query parameter once, then in an HttpOnly,
//   SameSite=Strict cookie. This is what stops other users of the machine.
// - A read-only viewer brings its session's own secret instead, which opens
//   that session's view and nothing else.

const crypto = require('node:crypto');

const TOKEN_COOKIE = 'qorvel_token';
const viewCookie = (id) => `qorvel_view_${id}`;

// An origin-form target: a path of RFC 3986 characters with well-formed
// percent escapes, and an optional query. `//[`, `//%` or `*` are not.
const TARGET = /^(\/(?:[A-Za-z0-9\-._~!$&'()*+,;=:@/]|%[0-9A-Fa-f]{2})*)(?:\?([^#\s]*))?$/;

// Returns {path, query} or null when the target is malformed.
function parseTarget(url) {
  const match = TARGET.exec(url || '');
  if (!match || match[1].startsWith('//')) return null;
  return { path: match[1], query: new URLSearchParams(match[2] || '') };
}

function parseCookies(header) {
  const cookies = new Map();
  for (const part of (header || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0) cookies.set(part.slice(0, eq).trim(), part.slice(eq + 1).trim());
  }
  return cookies;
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

// What the request proves: 'owner', 'viewer' (of session `viewOf`), or why
// not: 'none' (no credential came: 401) or 'wrong' (one came and is wrong: 403).
// `viewKeyOf(id)` gives a live session's view secret.
function credentials(req, target, { token, viewOf, viewKeyOf }) {
  const cookies = parseCookies(req.headers.cookie);
  const ownerGiven = [target.query.get('token'), cookies.get(TOKEN_COOKIE)].filter(
    (v) => v !== null && v !== undefined,
  );
  if (ownerGiven.some((given) => sameSecret(given, token))) return 'owner';
  const viewGiven = [];
  if (viewOf) {
    viewGiven.push(
      ...[target.query.get('key'), cookies.get(viewCookie(viewOf))].filter(
        (v) => v !== null && v !== undefined,
      ),
    );
    if (viewGiven.some((given) => sameSecret(given, viewKeyOf(viewOf)))) return 'viewer';
  }
  return ownerGiven.length + viewGiven.length > 0 ? 'wrong' : 'none';
}

// A page's files may be fetched by the owner and by any current viewer.
function anyViewer(req, viewKeyOf) {
  for (const [name, value] of parseCookies(req.headers.cookie)) {
    const id = name.startsWith('qorvel_view_') && name.slice('qorvel_view_'.length);
    if (id && sameSecret(value, viewKeyOf(id))) return true;
  }
  return false;
}

function cookieHeader(name, value) {
  return `${name}=${value}; Path=/; HttpOnly; SameSite=Strict`;
}

function makeToken() {
  return crypto.randomBytes(24).toString('base64url');
}

module.exports = {
  parseTarget,
  isOwnOrigin,
  credentials,
  anyViewer,
  cookieHeader,
  makeToken,
  TOKEN_COOKIE,
  viewCookie,
};
