'use strict';
// The fixed set of files the pages need. Request paths are looked up in this
// table only; no part of a URL ever becomes part of a file name. The pages
// learn the server's base path from a <base> element and the gate from a
// <meta> element, both written into them once, at start-up.

const fs = require('node:fs');
const path = require('node:path');

const HERE = path.join(__dirname, '..');
const pkg = (name) => path.dirname(require.resolve(`${name}/package.json`));
const HTML = 'text/html; charset=utf-8';
const JS = 'text/javascript; charset=utf-8';
const CSS = 'text/css; charset=utf-8';
const own = (file) => path.join(HERE, 'public', file);

const ASSETS = new Map([
  ['/', { file: own('index.html'), type: HTML, page: true }],
  ['/list', { file: own('sessions.html'), type: HTML, page: true }],
  ['/player', { file: own('player.html'), type: HTML, page: true, wasm: true }],
  ['/assets/player.js', { file: own('player.js'), type: JS }],
  [
    '/assets/asciinema-player.js',
    { file: require.resolve('asciinema-player/dist/bundle/asciinema-player.min.js'), type: JS },
  ],
  [
    '/assets/asciinema-player.css',
    { file: require.resolve('asciinema-player/dist/bundle/asciinema-player.css'), type: CSS },
  ],
  ['/assets/terminal.js', { file: own('terminal.js'), type: JS }],
  ['/assets/terminal.css', { file: own('terminal.css'), type: CSS }],
  ['/assets/sessions.js', { file: own('sessions.js'), type: JS }],
  ['/assets/xterm.js', { file: path.join(pkg('@xterm/xterm'), 'lib', 'xterm.js'), type: JS }],
  ['/assets/xterm.css', { file: path.join(pkg('@xterm/xterm'), 'css', 'xterm.css'), type: CSS }],
  [
    '/assets/addon-fit.js',
    { file: path.join(pkg('@xterm/addon-fit'), 'lib', 'addon-fit.js'), type: JS },
  ],
  [
    '/assets/addon-unicode11.js',
    { file: path.join(pkg('@xterm/addon-unicode11'), 'lib', 'addon-unicode11.js'), type: JS },
  ],
]);

// The <head> additions of a page: its base path (the options check that it
// holds only path characters) and which gate the server has.
function pageHead({ basePath, authHeader }) {
  const gate = authHeader ? 'proxy' : 'token';
  return `<head>\n  <base href="${basePath}">\n  <meta name="qorvel-gate" content="${gate}">`;
}

// Reads every asset once at start-up, so a missing `npm ci` shows at once.
function loadAssets(options) {
  const head = pageHead(options);
  const loaded = new Map();
  for (const [url, { file, type, page, wasm = false }] of ASSETS) {
    const body = fs.readFileSync(file);
    loaded.set(url, {
      body: page ? Buffer.from(body.toString().replace('<head>', head)) : body,
      type,
      wasm,
    });
  }
  return loaded;
}

module.exports = { loadAssets };
