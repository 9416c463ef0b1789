'use strict';
// The server's own copy of a session's screen: a headless xterm.js terminal fed
// from the transcript. A page that (re)attaches gets this screen and its
// scrollback serialized, then the raw transcript from the offset the copy had
// reached, so it shows exactly what a page that never left would show, in the
// time it takes to draw one screenful plus the scrollback, not the whole history.

const { Terminal } = require('@xterm/headless');
const { SerializeAddon } = require('@xterm/addon-serialize');
const { Unicode11Addon } = require('@xterm/addon-unicode11');
const { Reader, skipMarker } = require('./reader');

const MODEL_WINDOW = 256 * 1024;
const SKIP_SECONDS = 1;

// The options the page's terminal uses too: both must interpret bytes alike.
function terminalOptions(cols, rows, scrollback) {
  // The session's terminal does no output processing, so a "\n" comes without
  // a carriage return, as a program writing to a terminal expects it to look.
  return { cols, rows, scrollback, convertEol: true, allowProposedApi: true };
}

class ScreenModel {
  // `pagesBehind()` tells whether a page still waits for bytes: the copy then
  // gives way, so parsing it never slows a page down (the server has one
  // thread); it catches up once the pages have.
  constructor(transcript, { cols, rows, scrollback, sizes, pagesBehind }) {
    this.term = new Terminal(terminalOptions(cols, rows, scrollback));
    this.serializer = new SerializeAddon();
    this.term.loadAddon(this.serializer);
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = '11';
    this.writing = 0;
    this.settled = [];
    this.reader = new Reader(transcript, 0, this, {
      sizes,
      window: MODEL_WINDOW,
      skipSeconds: SKIP_SECONDS,
      yieldWhile: pagesBehind,
    });
  }

  data(bytes, taken) {
    this.write(bytes, taken);
  }

  write(data, then = () => {}) {
    this.writing++;
    this.term.write(data, () => {
      this.writing--;
      then();
      if (this.writing === 0) this.settled.splice(0).forEach((resolve) => resolve());
    });
  }

  // In the write queue, so bytes before the resize are parsed at the old size.
  size(cols, rows) {
    this.write('', () => this.term.resize(cols, rows));
  }

  skip(bytes) {
    this.write(skipMarker(bytes));
  }

  end() {}

  // The screen, its scrollback and the modes, and the transcript offset they
  // stand for. Waits until no write is half parsed, so the two agree.
  // The reader holds still meanwhile: in a flood the copy is never idle.
  async snapshot() {
    this.reader.hold(true);
    try {
      if (this.writing > 0) await new Promise((resolve) => this.settled.push(resolve));
      return {
        offset: this.reader.offset,
        nextSize: this.reader.nextSize, // the first resize this copy has not applied
        cols: this.term.cols,
        rows: this.term.rows,
        screen: this.serializer.serialize(),
      };
    } finally {
      this.reader.hold(false);
    }
  }

  dispose() {
    this.reader.close();
    this.term.dispose();
  }
}

module.exports = { ScreenModel, terminalOptions };
