'use strict';
// The fixed set of files the page needs. Request paths are looked up in this
// table only; no part of a URL ever becomes part of a file name.

const fs = require('node:fs');
const path = require('node:path');

const HERE = path.join(__dirname, '..');
const XTERM = path.dirname(require.resolve('@xterm/xterm/package.json'));

const ASSETS = new Map([
  ['/', { file: path.join(HERE, 'public', 'index.html'), type: 'text/html; charset=utf-8' }],
  ['/terminal.js', { file: path.join(HERE, 'public', 'terminal.js'), type: 'text/javascript; charset=utf-8' }],
  ['/terminal.css', { file: path.join(HERE, 'public', 'terminal.css'), type: 'text/css; charset=utf-8' }],
  ['/xterm/xterm.js', { file: path.join(XTERM, 'lib', 'xterm.js'), type: 'text/javascript; charset=utf-8' }],
  ['/xterm/xterm.css', { file: path.join(XTERM, 'css', 'xterm.css'), type: 'text/css; charset=utf-8' }],
]);

// Reads every asset once at start-up, so a missing `npm ci` shows at once.
function loadAssets() {
  const loaded = new Map();
  for (const [url, { file, type }] of ASSETS) loaded.set(url, { body: fs.readFileSync(file), type });
  return loaded;
}

module.exports = { loadAssets };
