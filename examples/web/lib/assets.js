'use strict';
// The fixed set of files the page needs. Request paths are looked up in this
// table only; no part of a URL ever becomes part of a file name.

const fs = require('node:fs');
const path = require('node:path');

const HERE = path.join(__dirname, '..');
const pkg = (name) => path.dirname(require.resolve(`${name}/package.json`));
const JS = 'text/javascript; charset=utf-8';
const CSS = 'text/css; charset=utf-8';

const ASSETS = new Map([
  ['/', { file: path.join(HERE, 'public', 'index.html'), type: 'text/html; charset=utf-8' }],
  ['/assets/terminal.js', { file: path.join(HERE, 'public', 'terminal.js'), type: JS }],
  ['/assets/terminal.css', { file: path.join(HERE, 'public', 'terminal.css'), type: CSS }],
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

// Reads every asset once at start-up, so a missing `npm ci` shows at once.
function loadAssets() {
  const loaded = new Map();
  for (const [url, { file, type }] of ASSETS)
    loaded.set(url, { body: fs.readFileSync(file), type });
  return loaded;
}

module.exports = { loadAssets };
