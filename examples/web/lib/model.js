'use strict';
// The server's own copy of a session's screen: a headless xterm.js terminal fed
// from the transcript. A page that (re)attaches gets this screen and its
// scrollback serialized, then the raw transcript from the offset the copy had
// reached, so it shows exactly what a page that never left would show, in the
// time it takes to draw one screenful plus the scrollback, not the whole history.
// It also answers the terminal queries that no owner's page reads
// (lib/answers.js).

const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');
const { Reader, skipMarker } = require('./reader');
const { Answers } = require('./answers');
const { serializeTerminal, ColourTable, adaptTerminal } = require('./terminal-state');

const MODEL_WINDOW = 256 * 1024;
// Parsed at once, blocking the server's one thread: kept small, for the
// other sessions' echo.
const MODEL_CHUNK = 64 * 1024;
const SKIP_SECONDS = 1;
const GROUND = 0; // the parser's state between sequences
const ESC = 0x1b;
// The 8-bit introducers of sequences (DCS, SOS, CSI, OSC, PM, APC), which
// come as U+0090... in UTF-8: 0xc2 and one of these.
const C1_INTRODUCERS = new Set([0x90, 0x98, 0x9b, 0x9d, 0x9e, 0x9f]);

// The options the page's terminal uses too: both must interpret bytes alike
// (and both add the carriage return to a line feed: adaptTerminal).
function terminalOptions(cols, rows, scrollback) {
  return { cols, rows, scrollback, allowProposedApi: true };
}

// Where in `bytes` the last escape sequence begins, or -1.
function lastIntroducer(bytes) {
  for (let i = bytes.length - 1; i >= 0; i--) {
    if (bytes[i] === ESC) return i;
    if (i > 0 && bytes[i - 1] === 0xc2 && C1_INTRODUCERS.has(bytes[i])) return i - 1;
  }
  return -1;
}

class ScreenModel {
  // `pagesBehind()` tells whether a page still waits for bytes: the copy then
  // gives way, so parsing it never slows a page down (the server has one
  // thread); it catches up once the pages have. `type(text)` answers the
  // application.
  constructor(transcript, { cols, rows, scrollback, sizes, pagesBehind, type = () => true }) {
    this.term = new Terminal(terminalOptions(cols, rows, scrollback));
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = '11';
    adaptTerminal(this.term);
    this.answers = new Answers(type);
    this.parsing = []; // the pieces written, oldest (being parsed) first
    this.term.onData((text) => this.answered(text));
    this.colours = new ColourTable(this.term, (text) => this.answered(text));
    this.parser = this.term._core._inputHandler;
    this.resumeAt = 0; // where a page can start reading: between sequences
    this.sequenceFrom = null;
    this.writing = 0;
    this.settled = [];
    this.reader = new Reader(transcript, 0, this, {
      sizes,
      window: MODEL_WINDOW,
      chunk: MODEL_CHUNK,
      skipSeconds: SKIP_SECONDS,
      yieldWhile: pagesBehind,
      // Nobody watches the copy draw: lines that would scroll out of its
      // scrollback unseen are passed over whenever it is behind, not only in
      // a flood (a burst such as `seq` then costs a screenful, not its lines).
      passWhenBehind: true,
    });
  }

  data(bytes, taken) {
    const end = this.reader.offset;
    this.write(bytes, taken, end - bytes.length, end);
  }

  answered(text) {
    const piece = this.parsing[0];
    if (piece) this.answers.fromCopy(piece.start, piece.end, text);
  }

  write(data, then = () => {}, start = this.reader.offset, end = start) {
    this.writing++;
    const piece = { start, end };
    this.parsing.push(piece);
    this.term.write(data, () => {
      this.parsing.shift();
      this.noteResumePoint(data, start, end);
      this.writing--;
      then();
      if (this.writing === 0) this.settled.splice(0).forEach((resolve) => resolve());
    });
  }

  // A piece can end inside an escape sequence or a character, whose start
  // the parser holds: a page that starts reading there must read that start
  // too, so it begins where the sequence did (nothing of a sequence takes
  // effect before its end).
  noteResumePoint(data, start, end) {
    if (this.parser._parser.currentState !== GROUND) {
      const at = typeof data === 'string' ? -1 : lastIntroducer(data);
      if (at >= 0) this.sequenceFrom = start + at;
      if (this.sequenceFrom !== null) this.resumeAt = this.sequenceFrom;
      return;
    }
    this.sequenceFrom = null;
    const { interim } = this.parser._utf8Decoder;
    const pending = interim[0] === 0 ? 0 : interim[1] === 0 ? 1 : interim[2] === 0 ? 2 : 3;
    this.resumeAt = end - pending;
  }

  // In the write queue, so bytes before the resize are parsed at the old size.
  size(cols, rows) {
    this.write('', () => this.term.resize(cols, rows));
  }

  skip(bytes) {
    this.write(skipMarker(bytes));
  }

  // Called with no output in flight, but a resize, a pen or a skip's marker
  // may still wait in the write queue: until they are applied the size and
  // the cursor are not yet what the lines that follow meet. Lines are passed
  // over only with the cursor on the last row, where line feeds leave it: a
  // query among the lines that follow them finds the cursor where drawing
  // all of them would have put it.
  linesKept() {
    if (this.writing > 0 || this.marginsSet() || !this.onLastRow()) return 0;
    return this.term.options.scrollback + this.term.rows + 1;
  }

  onLastRow() {
    return this.term.buffer.active.cursorY === this.term.rows - 1;
  }

  pass(bytes, pen) {
    this.write(pen);
  }

  marginsSet() {
    const buffer = this.term._core.buffer;
    return buffer.scrollTop !== 0 || buffer.scrollBottom !== this.term.rows - 1;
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
        offset: this.resumeAt,
        nextSize: this.reader.nextSize, // the first resize this copy has not applied
        cols: this.term.cols,
        rows: this.term.rows,
        margins: this.marginsSet(),
        screen: serializeTerminal(this.term, this.colours),
      };
    } finally {
      this.reader.hold(false);
    }
  }

  dispose() {
    this.reader.close();
    this.colours.dispose();
    this.term.dispose();
  }
}

module.exports = { ScreenModel, terminalOptions };
