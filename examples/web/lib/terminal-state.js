'use strict';
// A terminal's whole state as the bytes that rebuild it. Written into a
// freshly reset xterm.js terminal of the same size and scrollback, they give
// the same cells (characters, widths, colours, attributes, links, soft
// wraps), the same cursor (position, a pending wrap, visibility, style),
// pen, margins, tab stops, character sets, saved cursors of both screens,
// modes, title and colours: what a page that attaches late needs to look
// and behave exactly like a page that never left.
//
// xterm.js keeps most of this out of its public API, so it is read from its
// internals here and nowhere else; package-lock.json pins the version, and
// test/terminal-state.test.js rebuilds every kind of state to check it.

const ESC = '\x1b';
const CSI = '\x1b[';
const ST = '\x1b\\';

// The bit layout of a cell's attributes (xterm.js common/buffer/Constants.ts).
const CM_MASK = 0x3000000;
const CM_P16 = 0x1000000;
const CM_P256 = 0x2000000;
const CM_RGB = 0x3000000;
const FG_INVERSE = 0x4000000;
const FG_BOLD = 0x8000000;
const FG_UNDERLINE = 0x10000000;
const FG_BLINK = 0x20000000;
const FG_INVISIBLE = 0x40000000;
const FG_STRIKETHROUGH = 0x80000000;
const BG_ITALIC = 0x4000000;
const BG_DIM = 0x8000000;
const BG_HAS_EXTENDED = 0x10000000;
const BG_PROTECTED = 0x20000000;
const BG_OVERLINE = 0x40000000;
const COLOUR_BITS = CM_MASK | 0xffffff;
const FOREGROUND = 256; // xterm.js's slots for OSC 10, 11 and 12
const BACKGROUND = 257;
const CURSOR = 258;

// The designators xterm.js knows; the character sets are objects that it
// shares between terminals, so they are told apart by identity.
const DESIGNATORS = '0AB4C5RQKYE6ZH7=';
let charsetNames = null;

function designatorOf(term, charset) {
  if (charset === undefined) return 'B';
  if (!charsetNames) {
    charsetNames = new Map();
    const scratch = new term.constructor({ cols: 2, rows: 2, allowProposedApi: true });
    for (const name of DESIGNATORS) {
      scratch._core._inputHandler.parse(`${ESC}(${name}`);
      const set = scratch._core._charsetService.charset;
      if (set && !charsetNames.has(set)) charsetNames.set(set, name);
    }
    scratch.dispose();
  }
  return charsetNames.get(charset) ?? 'B';
}

// SGR parameters for a colour: `base` 30 (foreground), 40 (background).
function colourParams(value, base) {
  const colour = value & 0xff;
  switch (value & CM_MASK) {
    case CM_P16:
      return [colour < 8 ? base + colour : base + 60 + colour - 8];
    case CM_P256:
      return [base + 8, 5, colour];
    case CM_RGB:
      return [base + 8, 2, (value >> 16) & 0xff, (value >> 8) & 0xff, colour];
    default:
      return [];
  }
}

// The SGR that gives the pen `a` (fg, bg, extended) from any other pen.
function penSequence(a) {
  const p = [0, ...colourParams(a.fg, 30), ...colourParams(a.bg, 40)];
  if (a.fg & FG_BOLD) p.push(1);
  if (a.bg & BG_DIM) p.push(2);
  if (a.bg & BG_ITALIC) p.push(3);
  if (a.fg & FG_UNDERLINE) {
    const style = a.bg & BG_HAS_EXTENDED ? a.extended.underlineStyle : 1;
    p.push(style > 1 ? `4:${style}` : 4);
  }
  if (a.fg & FG_BLINK) p.push(5);
  if (a.fg & FG_INVERSE) p.push(7);
  if (a.fg & FG_INVISIBLE) p.push(8);
  if (a.fg & FG_STRIKETHROUGH) p.push(9);
  if (a.bg & BG_OVERLINE) p.push(53);
  const underlineColour = a.bg & BG_HAS_EXTENDED ? a.extended.underlineColor : -1;
  if (underlineColour !== -1 && (underlineColour & CM_MASK) !== 0) {
    const [, ...rest] = colourParams(
      (underlineColour & CM_MASK) === CM_P16 ? CM_P256 | (underlineColour & 0xff) : underlineColour,
      50,
    );
    p.push(58, ...rest);
  }
  return `${CSI}${p.join(';')}m${a.bg & BG_PROTECTED ? `${CSI}1"q` : ''}`;
}

const sameColours = (a, b) => a.fg === b.fg && a.bg === b.bg;
function samePen(a, b) {
  if (!sameColours(a, b)) return false;
  if (!(a.bg & BG_HAS_EXTENDED)) return true;
  return (
    a.extended.ext === b.extended.ext && a.extended.underlineColor === b.extended.underlineColor
  );
}

// A null cell as a blank line has it: nothing to write.
const plainNull = (cell) => cell.fg === 0 && (cell.bg & ~BG_HAS_EXTENDED) === 0;

// Builds the bytes; `col` is the column of the target's cursor, `cols`
// standing for a pending wrap, -1 for not known.
class Rebuild {
  constructor(term) {
    this.term = term;
    this.core = term._core;
    this.cols = term.cols;
    this.rows = term.rows;
    this.out = [];
    this.pen = { fg: 0, bg: 0, extended: { ext: 0, underlineColor: -1, urlId: 0 } };
    this.link = ''; // the OSC 8 the target's pen carries, '' for none
    this.col = 0;
    this.cell = term.buffer.normal.getNullCell();
    this.probe = term.buffer.normal.getNullCell(); // for looking ahead
  }

  put(text) {
    this.out.push(text);
  }

  setPen(a) {
    if (!samePen(a, this.pen)) {
      this.put(penSequence(a));
      // Copied: a cell read later may reuse the object.
      const { ext, underlineColor, urlId } = a.extended;
      this.pen = { fg: a.fg, bg: a.bg, extended: { ext, underlineColor, urlId } };
    }
    this.setLink(a.bg & BG_HAS_EXTENDED ? a.extended.urlId : 0);
  }

  defaultPen() {
    this.setPen({ fg: 0, bg: 0, extended: { ext: 0, underlineColor: -1, urlId: 0 } });
  }

  setLink(urlId) {
    const data = urlId ? this.core._oscLinkService._dataByLinkId.get(urlId)?.data : undefined;
    const link = data ? `${data.id ? `id=${data.id}` : ''};${data.uri}` : '';
    if (link !== this.link) this.put(`${ESC}]8;${link || ';'}${ST}`);
    this.link = link;
  }

  column(x) {
    if (x === this.col) return;
    if (this.col >= 0 && x > this.col && this.col < this.cols)
      this.put(x - this.col === 1 ? `${CSI}C` : `${CSI}${x - this.col}C`);
    else this.put(`${CSI}${x + 1}G`);
    this.col = x;
  }

  print(text, width) {
    if (this.col >= this.cols) this.col = 0; // it wraps first
    this.put(text);
    this.col += width;
  }

  // Writes the cells of `line` from column `from`; all of them where the
  // line's blank cells cannot be trusted (a wrap scrolled in a coloured one).
  row(line, from, all) {
    let end = this.cols;
    if (!all) while (end > from && this.isPlain(line, end - 1)) end--;
    for (let x = from; x < end; ) {
      const cell = line.getCell(x, this.cell);
      const chars = cell.getChars();
      const width = cell.getWidth();
      if (chars === '') {
        let run = 1;
        if (width !== 0) {
          const { fg, bg } = cell;
          while (x + run < end && this.isNullLike(line, x + run, fg, bg)) run++;
          if (all || !plainNull(cell)) {
            this.column(x);
            this.setPen(cell);
            this.put(`${CSI}${run}X`);
          }
        }
        x += run;
        continue;
      }
      this.column(x);
      this.setPen(cell);
      this.print(chars, width);
      x += Math.max(width, 1);
    }
  }

  isPlain(line, x) {
    const cell = line.getCell(x, this.probe);
    return cell.getChars() === '' && cell.getWidth() === 1 && plainNull(cell);
  }

  isNullLike(line, x, fg, bg) {
    const cell = line.getCell(x, this.probe);
    return cell.getChars() === '' && cell.getWidth() === 1 && cell.fg === fg && cell.bg === bg;
  }

  // Ends row `prev` so that `next` continues it as a soft wrap: the next
  // printed character must not fit. A blank at either end is printed as a
  // stand-in and erased again.
  wrapInto(prev, next) {
    const last = prev.getCell(this.cols - 1, this.term.buffer.normal.getNullCell());
    const lastBlank = last.getChars() === '' && last.getWidth() === 1;
    if (lastBlank) {
      this.column(this.cols - 1);
      this.defaultPen();
      this.print('x', 1);
    }
    this.printFirst(next);
    if (lastBlank) {
      this.put(`${CSI}A${CSI}${this.cols}G`);
      this.setPen(last);
      this.put(`${CSI}X${CSI}B${CSI}${this.col + 1}G`);
    }
  }

  // The first cell of a row that continues the one before, printed at a
  // pending wrap; a blank one as a stand-in that the row's writing erases.
  printFirst(line) {
    const first = line.getCell(0, this.cell);
    if (first.getChars()) {
      this.setPen(first);
      this.print(first.getChars(), Math.max(first.getWidth(), 1));
      return;
    }
    this.defaultPen();
    this.print('x', 1);
    this.put(`${CSI}G`);
    this.col = 0;
  }

  // Rows `first` to `last` of `buffer` (public view), from the top of the
  // screen down, the first from column `from`; line feeds scroll the
  // earlier ones into the scrollback.
  lines(buffer, first, last, from) {
    for (let y = first; y <= last; y++) {
      const line = buffer.getLine(y);
      let start = y === first ? from : 0;
      if (y > first && line.isWrapped) {
        this.wrapInto(buffer.getLine(y - 1), line);
        start = this.col;
      } else if (y > first) {
        // A blank line scrolled in takes the pen's background.
        if (this.pen.bg & COLOUR_BITS) this.defaultPen();
        this.put('\r\n');
        this.col = 0;
      }
      this.row(line, start, line.isWrapped);
    }
  }

  // The content of a buffer: its scrollback and screen. A first line that
  // continues one already dropped from the scrollback gets a stand-in for
  // that one, which drops out again.
  content(view, internal) {
    let last = internal.lines.length - 1;
    if (internal.ybase === 0)
      while (last > 0 && this.blankLine(view.getLine(last)) && !view.getLine(last).isWrapped)
        last--;
    let from = 0;
    if (view.getLine(0).isWrapped && internal.lines.isFull) {
      this.defaultPen();
      this.print('x'.repeat(this.cols), this.cols);
      this.printFirst(view.getLine(0));
      from = this.col;
    }
    this.lines(view, 0, last, from);
  }

  blankLine(line) {
    for (let x = 0; x < this.cols; x++) if (!this.isPlain(line, x)) return false;
    return true;
  }

  // What belongs to each buffer besides its cells: tab stops, margins and
  // the saved cursor (with its pen and character set).
  bufferExtras(internal) {
    const stops = Object.keys(internal.tabs)
      .map(Number)
      .filter((x) => internal.tabs[x] && x < this.cols)
      .sort((a, b) => a - b);
    const usual = Object.keys(this.defaultTabs()).map(Number);
    if (stops.length !== usual.length || stops.some((x, i) => x !== usual[i])) {
      this.put(`${CSI}3g`);
      for (const x of stops) this.put(`${CSI}${x + 1}G${ESC}H`);
      this.col = -1;
    }
    if (internal.scrollTop !== 0 || internal.scrollBottom !== this.rows - 1) {
      this.put(`${CSI}${internal.scrollTop + 1};${internal.scrollBottom + 1}r`);
      this.col = -1;
    }
    const savedAt = [
      Math.min(internal.savedX, this.cols - 1),
      Math.min(Math.max(internal.savedY - internal.ybase, 0), this.rows - 1),
    ];
    const saved = internal.savedCurAttrData;
    const savedCharset = internal.savedCharset;
    if (savedAt[0] || savedAt[1] || saved.fg || saved.bg || savedCharset !== undefined) {
      this.setPen({ fg: saved.fg, bg: saved.bg & ~BG_HAS_EXTENDED, extended: this.pen.extended });
      this.setLink(0);
      if (savedCharset !== undefined) this.put(`${ESC}(${designatorOf(this.term, savedCharset)}`);
      this.put(`${CSI}${savedAt[1] + 1};${savedAt[0] + 1}H${ESC}7`);
      if (savedCharset !== undefined) this.put(`${ESC}(B`);
      this.col = -1;
    }
  }

  // Puts the cursor where the source has it: a pending wrap is made again
  // by printing the row's last character once more.
  cursor(view, internal, origin) {
    const y = internal.y;
    const top = origin ? internal.scrollTop : 0;
    if (internal.x >= this.cols) {
      const line = view.getLine(internal.ybase + y);
      const last = line.getCell(this.cols - 1, this.term.buffer.normal.getNullCell());
      const wide = last.getWidth() === 0 && !last.getChars();
      const x = wide ? this.cols - 2 : this.cols - 1;
      const cell = wide ? line.getCell(x, this.term.buffer.normal.getNullCell()) : last;
      if (cell.getChars()) {
        this.put(`${CSI}${y - top + 1};${x + 1}H`);
        this.setPen(cell);
        this.put(cell.getChars());
        return;
      }
    }
    this.put(`${CSI}${y - top + 1};${Math.min(internal.x, this.cols - 1) + 1}H`);
  }

  titles() {
    const handler = this.core._inputHandler;
    for (const title of handler._windowTitleStack) this.put(`${ESC}]2;${title}${ST}${CSI}22;2t`);
    for (const icon of handler._iconNameStack) this.put(`${ESC}]1;${icon}${ST}${CSI}22;1t`);
    this.put(`${ESC}]1;${handler._iconName}${ST}${ESC}]2;${handler._windowTitle}${ST}`);
  }

  charsets() {
    const service = this.core._charsetService;
    const designations = ['(', ')', '*', '+'];
    for (let g = 0; g < 4; g++) {
      const set = service._charsets[g];
      if (set !== undefined) this.put(`${ESC}${designations[g]}${designatorOf(this.term, set)}`);
    }
    this.put(['\x0f', '\x0e', `${ESC}n`, `${ESC}o`][service.glevel]);
  }

  needsRestore(active) {
    const service = this.core._charsetService;
    const inGL = service._charsets[service.glevel];
    return service.charset !== inGL && service.charset === active.savedCharset;
  }

  modes() {
    const { coreService, coreMouseService, optionsService } = this.core;
    const dec = coreService.decPrivateModes;
    const flag = (on, mode) => `${CSI}${mode}${on ? 'h' : 'l'}`;
    const mouse = { X10: 9, VT200: 1000, DRAG: 1002, ANY: 1003 }[coreMouseService.activeProtocol];
    const encoding = { SGR: 1006, SGR_PIXELS: 1016 }[coreMouseService.activeEncoding];
    const style = { block: 1, underline: 3, bar: 5 }[dec.cursorStyle];
    this.put(
      [
        flag(coreService.modes.insertMode, 4),
        flag(optionsService.rawOptions.convertEol, 20),
        flag(dec.applicationCursorKeys, '?1'),
        flag(dec.wraparound, '?7'),
        flag(optionsService.rawOptions.cursorBlink, '?12'),
        flag(!coreService.isCursorHidden, '?25'),
        flag(dec.reverseWraparound, '?45'),
        flag(dec.applicationKeypad, '?66'),
        `${CSI}?9l${CSI}?1000l${CSI}?1002l${CSI}?1003l${CSI}?1006l${CSI}?1016l`,
        mouse ? flag(true, `?${mouse}`) : '',
        encoding ? flag(true, `?${encoding}`) : '',
        flag(dec.sendFocus, '?1004'),
        flag(dec.bracketedPasteMode, '?2004'),
        style ? `${CSI}${style + (dec.cursorBlink ? 0 : 1)} q` : `${CSI}0 q`,
        flag(dec.synchronizedOutput, '?2026'),
      ].join(''),
    );
  }

  build(colours) {
    const { buffers } = this.core;
    const { normal, alt } = buffers;
    const altActive = buffers.active === alt;
    const dec = this.core.coreService.decPrivateModes;
    this.content(this.term.buffer.normal, normal);
    this.bufferExtras(normal);
    const alternate = this.term.buffer.alternate;
    if (altActive) {
      this.defaultPen();
      this.setLink(0);
      this.put(`${CSI}?1047h${CSI}H`);
      this.col = 0;
      this.content(alternate, alt);
      this.bufferExtras(alt);
    } else if (
      alt.savedX ||
      alt.savedY ||
      alt.savedCurAttrData.fg ||
      alt.savedCurAttrData.bg ||
      alt.savedCharset !== undefined
    ) {
      // The other screen's saved cursor outlives the screen.
      this.put(`${CSI}?1047h`);
      this.bufferExtras({
        ...alt,
        tabs: this.defaultTabs(),
        scrollTop: 0,
        scrollBottom: this.rows - 1,
        ybase: 0,
      });
      this.put(`${CSI}?1047l`);
    }
    const internal = buffers.active;
    const view = altActive ? alternate : this.term.buffer.normal;
    // A cursor restored earlier may have brought back a character set that
    // GL no longer holds; a restore here does the same (and moves the
    // cursor and the pen, which come after it). Otherwise the sets come
    // last: the character printed again for a pending wrap is one already
    // translated.
    const restore = this.needsRestore(internal);
    if (restore) this.charsets();
    if (restore) this.put(`${ESC}8`);
    if (dec.origin) this.put(`${CSI}?6h`);
    this.cursor(view, internal, dec.origin);
    if (!restore) this.charsets();
    this.setPen(this.core._inputHandler._curAttrData);
    this.modes();
    this.titles();
    if (colours) this.put(colours.sequence());
    return this.out.join('');
  }

  defaultTabs() {
    const tabs = {};
    for (let x = 0; x < this.cols; x += 8) tabs[x] = true;
    return tabs;
  }
}

function serializeTerminal(term, colours) {
  return new Rebuild(term).build(colours);
}

// The colours OSC 4, 10, 11 and 12 set (and 104, 110... reset), kept and
// reported as a page's xterm.js with its default theme does: a page learns
// them from the screen it is sent, and a query nobody else answers is
// answered from here.
class ColourTable {
  constructor(term, reply) {
    this.set = new Map(); // slot → [r, g, b]
    this.reply = reply;
    this.subscription = term._core._inputHandler.onColor((event) => this.handle(event));
  }

  handle(event) {
    for (const request of event) {
      if (request.type === 1) this.set.set(request.index, request.color);
      else if (request.type === 2) {
        if (request.index === undefined)
          for (const slot of [...this.set.keys()]) if (slot < FOREGROUND) this.set.delete(slot);
        this.set.delete(request.index);
      } else this.report(request.index);
    }
  }

  report(slot) {
    const [r, g, b] = this.set.get(slot) ?? defaultColour(slot);
    const hex = (v) => v.toString(16).padStart(2, '0').repeat(2);
    this.reply(`${ESC}]${colourCommand(slot)};rgb:${hex(r)}/${hex(g)}/${hex(b)}${ST}`);
  }

  sequence() {
    const hex = (v) => v.toString(16).padStart(2, '0');
    let text = `${ESC}]104${ST}${ESC}]110${ST}${ESC}]111${ST}${ESC}]112${ST}`;
    for (const [slot, [r, g, b]] of this.set)
      text += `${ESC}]${colourCommand(slot)};rgb:${hex(r)}/${hex(g)}/${hex(b)}${ST}`;
    return text;
  }

  dispose() {
    this.subscription.dispose();
  }
}

// xterm.js's default theme (browser/Types.ts, browser/services/ThemeService.ts).
const BASE_COLOURS = [
  0x2e3436, 0xcc0000, 0x4e9a06, 0xc4a000, 0x3465a4, 0x75507b, 0x06989a, 0xd3d7cf, 0x555753,
  0xef2929, 0x8ae234, 0xfce94f, 0x729fcf, 0xad7fa8, 0x34e2e2, 0xeeeeec,
];
// The OSC command that sets or reports a slot: 10, 11 and 12 for the default
// foreground, background and cursor, 4;N for palette entry N.
function colourCommand(slot) {
  if (slot === FOREGROUND) return '10';
  if (slot === BACKGROUND) return '11';
  if (slot === CURSOR) return '12';
  return `4;${slot}`;
}

function defaultColour(slot) {
  if (slot === BACKGROUND) return [0, 0, 0];
  if (slot >= FOREGROUND) return [255, 255, 255];
  if (slot < 16) {
    const c = BASE_COLOURS[slot];
    return [c >> 16, (c >> 8) & 0xff, c & 0xff];
  }
  if (slot < 232) {
    const steps = [0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff];
    const i = slot - 16;
    return [steps[Math.floor(i / 36) % 6], steps[Math.floor(i / 6) % 6], steps[i % 6]];
  }
  const grey = 8 + (slot - 232) * 10;
  return [grey, grey, grey];
}

// What the page's terminal and the server's copy do otherwise than
// xterm.js by default, both alike (public/terminal.js has the same):
// - The session's terminal does no output processing, so a program's "\n"
//   comes without the carriage return that a terminal's usual settings add.
//   The terminal adds it to each line feed itself, as that driver would: not
//   through xterm.js's new-line mode, which the program's own `ESC [ 20 l`
//   turns off, and which makes vertical tabs and form feeds return too.
// - A switch between 80 and 132 columns (DECCOLM) cannot change the size,
//   which the owner's window sets, but it clears the screen and homes the
//   cursor as on any terminal; xterm.js would ignore it.
function adaptTerminal(term) {
  const handler = term._core._inputHandler;
  handler._parser.setExecuteHandler('\n', () => {
    handler.carriageReturn();
    return handler.lineFeed();
  });
  for (const final of ['h', 'l'])
    term.parser.registerCsiHandler({ prefix: '?', final }, (params) => {
      if (params.includes(3)) {
        handler.cursorPosition({ params: [1, 1], length: 2 });
        handler.eraseInDisplay({ params: [2], length: 1 });
      }
      return false;
    });
}

module.exports = { serializeTerminal, ColourTable, adaptTerminal };
