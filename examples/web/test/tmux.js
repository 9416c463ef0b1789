'use strict';
// A bare terminal to hold the page against: a tmux pane of a private tmux
// server, driven with send-keys and read with capture-pane, as a person would.
// What capture-pane prints (the text with its colours and attributes) is
// written into a headless xterm.js terminal of the pane's size, so that both
// sides are read the same way, cell by cell (test/terminal-dump.js).

const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const { promisify } = require('node:util');
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');
const { visibleScreen } = require('./terminal-dump');

const run = promisify(execFile);

// A key as playwright names it, and as tmux does.
const KEYS = {
  Enter: 'Enter',
  Escape: 'Escape',
  Tab: 'Tab',
  ArrowDown: 'Down',
  ArrowUp: 'Up',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  PageDown: 'NPage',
  PageUp: 'PPage',
  Home: 'Home',
  End: 'End',
  F3: 'F3',
  F10: 'F10',
  Backspace: 'BSpace',
  'Control+C': 'C-c',
  'Control+L': 'C-l',
  'Control+X': 'C-x',
  'Control+O': 'C-o',
};

class TmuxPane {
  // Runs `command` (an argument list) in a pane of `cols` × `rows`, with `env`.
  constructor({ cols, rows, command, env, cwd }) {
    this.socket = `qorvel-web-test-${crypto.randomBytes(6).toString('hex')}`;
    this.size = { cols, rows };
    this.command = command;
    this.env = env;
    this.cwd = cwd;
  }

  tmux(...args) {
    return run('tmux', ['-L', this.socket, '-f', '/dev/null', ...args], {
      env: { ...process.env, LC_ALL: 'C.UTF-8' },
      timeout: 10000,
    });
  }

  async start() {
    const env = Object.entries(this.env).map(([name, value]) => `${name}=${value}`);
    await this.tmux(
      'new-session',
      '-d',
      '-x',
      String(this.size.cols),
      '-y',
      String(this.size.rows),
      '-c',
      this.cwd,
      '-s',
      'bare',
      'env',
      ...env,
      ...this.command,
    );
    await this.tmux('set-option', '-g', 'status', 'off');
    return this;
  }

  // `step`: {text} typed as it is, or {key} (a playwright name).
  async send(step) {
    if (step.text !== undefined) await this.tmux('send-keys', '-t', 'bare', '-l', step.text);
    else await this.tmux('send-keys', '-t', 'bare', KEYS[step.key] ?? step.key);
  }

  async screen() {
    const { stdout: text } = await this.tmux('capture-pane', '-p', '-e', '-N', '-t', 'bare');
    const { stdout: state } = await this.tmux(
      'display-message',
      '-p',
      '-t',
      'bare',
      '#{cursor_x} #{cursor_y} #{cursor_flag} #{insert_flag} #{keypad_cursor_flag} ' +
        '#{keypad_flag} #{alternate_on} #{mouse_all_flag} #{mouse_button_flag} ' +
        '#{mouse_standard_flag} #{mouse_sgr_flag}',
    );
    const term = new Terminal({ ...this.size, allowProposedApi: true, scrollback: 0 });
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = '11';
    const lines = text.replace(/\n$/, '').split('\n');
    await new Promise((resolve) => term.write(lines.join('\r\n'), resolve));
    const cells = visibleScreen(term);
    term.dispose();
    const [x, y, cursor, insert, cursorKeys, keypad, alternate, all, button, standard, sgr] = state
      .trim()
      .split(' ')
      .map(Number);
    const mouse = all ? 'any' : button ? 'drag' : standard ? 'vt200' : 'none';
    return {
      ...cells,
      cursor: [x, y],
      modes: {
        cursorShown: cursor === 1,
        insert: insert === 1,
        applicationCursorKeys: cursorKeys === 1,
        applicationKeypad: keypad === 1,
        alternate: alternate === 1,
        mouse,
        sgrMouse: sgr === 1,
      },
    };
  }

  // Waits for `tmux wait-for -S NAME` from inside the pane.
  async signalled(name) {
    await this.tmux('wait-for', name);
  }

  async stop() {
    await this.tmux('kill-server').catch(() => {});
  }
}

module.exports = { TmuxPane, KEYS };
