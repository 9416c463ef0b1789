'use strict';
// Everything an xterm.js terminal holds that shows or that changes what later
// output does, as plain data, so that two terminals can be compared cell by
// cell and mode by mode: a page that never left against a reloaded one, the
// server's copy against a page. Read on its own here from xterm.js's
// internals, apart from lib/terminal-state.js, so that a state the serializer
// forgets shows up as a difference rather than being forgotten twice.
//
// `dumpTerminal` runs in Node and, as its source, inside a page: it uses
// nothing from outside itself.

function dumpTerminal(term, { scrollback = true } = {}) {
  const core = term._core;
  const links = core._oscLinkService._dataByLinkId;
  const cell = term.buffer.normal.getNullCell();
  const colour = (mode, value) => (mode === 0 ? 'default' : `${mode >> 24}:${value.toString(16)}`);
  const style = (c) => {
    const parts = [
      colour(c.getFgColorMode(), c.getFgColor()),
      colour(c.getBgColorMode(), c.getBgColor()),
    ];
    const flags = [
      c.isBold() && 'bold',
      c.isDim() && 'dim',
      c.isItalic() && 'italic',
      c.isBlink() && 'blink',
      c.isInverse() && 'inverse',
      c.isInvisible() && 'invisible',
      c.isStrikethrough() && 'strike',
      c.isOverline() && 'overline',
      c.isProtected() && 'protected',
      c.getUnderlineStyle() && `underline${c.getUnderlineStyle()}`,
    ].filter(Boolean);
    if (c.getUnderlineStyle() && !c.isUnderlineColorDefault())
      flags.push(`ulcolour ${colour(c.getUnderlineColorMode(), c.getUnderlineColor())}`);
    const urlId = c.bg & 0x10000000 ? c.extended.urlId : 0;
    if (urlId) {
      const data = links.get(urlId)?.data;
      flags.push(`link ${data?.id ?? ''} ${data?.uri}`);
    }
    return parts.concat(flags).join(' ');
  };
  // A line as its text, and its styles as runs: "style ×count".
  const line = (view, y) => {
    const l = view.getLine(y);
    const chars = [];
    const runs = [];
    for (let x = 0; x < term.cols; x++) {
      l.getCell(x, cell);
      const w = cell.getWidth();
      chars.push(w === 0 && !cell.getChars() ? '' : cell.getChars() || '·');
      if (w !== 1) chars.push(`{w${w}}`);
      const s = style(cell);
      if (runs.length && runs[runs.length - 1][0] === s) runs[runs.length - 1][1]++;
      else runs.push([s, 1]);
    }
    return {
      text: (l.isWrapped ? '↩' : '') + chars.join(''),
      styles: runs.map(([s, n]) => `${s} ×${n}`).join(' | '),
    };
  };
  const charsetText = (set) => (set ? JSON.stringify(set) : 'B');
  const buffer = (view, internal) => {
    const first = scrollback ? 0 : internal.ybase;
    const lines = [];
    for (let y = first; y < internal.lines.length; y++) lines.push(line(view, y));
    const saved = internal.savedCurAttrData;
    return {
      lines,
      ybase: internal.ybase,
      cursor: [internal.x, internal.y],
      margins: [internal.scrollTop, internal.scrollBottom],
      tabs: Object.keys(internal.tabs)
        .filter((x) => internal.tabs[x])
        .join(','),
      saved: {
        at: [
          Math.min(internal.savedX || 0, term.cols - 1),
          Math.max(internal.savedY - internal.ybase, 0),
        ],
        fg: saved.fg,
        bg: saved.bg & ~0x10000000,
        charset: charsetText(internal.savedCharset),
      },
    };
  };
  const { buffers, coreService, coreMouseService, optionsService } = core;
  const handler = core._inputHandler;
  const charsets = core._charsetService;
  const altActive = buffers.active === buffers.alt;
  const pen = handler._curAttrData;
  return {
    size: [term.cols, term.rows],
    screen: altActive ? 'alternate' : 'normal',
    normal: buffer(term.buffer.normal, buffers.normal),
    // The inactive alternate screen is blank by definition; its saved cursor is kept.
    alternate: altActive
      ? buffer(term.buffer.alternate, buffers.alt)
      : { saved: buffer(term.buffer.alternate, buffers.alt).saved },
    pen: style(pen),
    penRaw: [pen.fg, pen.bg & ~0x10000000],
    charsets: {
      g: [0, 1, 2, 3].map((g) => charsetText(charsets._charsets[g])),
      glevel: charsets.glevel,
      current: charsetText(charsets.charset),
    },
    modes: {
      ...term.modes,
      cursorHidden: coreService.isCursorHidden,
      cursorStyle: coreService.decPrivateModes.cursorStyle ?? 'default',
      cursorStyleBlink: coreService.decPrivateModes.cursorBlink ?? 'default',
      cursorBlinkOption: optionsService.rawOptions.cursorBlink,
      newLineMode: optionsService.rawOptions.convertEol,
      mouseEncoding: coreMouseService.activeEncoding,
    },
    title: handler._windowTitle,
    iconName: handler._iconName,
    titleStack: handler._windowTitleStack.join('|'),
    iconStack: handler._iconNameStack.join('|'),
  };
}

// What a person sees of the screen: each row's text, and its colours and
// attributes as runs, as far as they show. A blank shows only its background
// (or, inverse, its foreground), an underline or a strike, so two terminals
// that hold a blank differently (an empty cell, a space) compare equal. The
// blanks after a row's last character are left out: tmux's capture-pane
// leaves out the cells an erase coloured there.
function visibleScreen(term) {
  const buffer = term.buffer.active;
  const cell = buffer.getNullCell();
  const colour = (mode, value) => (mode === 0 ? 'default' : `${mode >> 24}:${value}`);
  const rows = [];
  const styles = [];
  for (let y = 0; y < term.rows; y++) {
    const line = buffer.getLine(buffer.baseY + y);
    let text = '';
    const runs = [];
    let end = 0;
    for (let x = 0; x < term.cols; x++)
      if (line.getCell(x, cell).getChars().trim() !== '') end = x + 1;
    for (let x = 0; x < end; x++) {
      line.getCell(x, cell);
      if (cell.getWidth() === 0) continue;
      const chars = cell.getChars() || ' ';
      text += chars;
      const blank = chars.trim() === '';
      const inverse = Boolean(cell.isInverse());
      const shown = [
        !blank || inverse ? colour(cell.getFgColorMode(), cell.getFgColor()) : '',
        colour(cell.getBgColorMode(), cell.getBgColor()),
        inverse && 'inverse',
        cell.isUnderline() && 'underline',
        cell.isStrikethrough() && 'strike',
        ...(blank
          ? []
          : [
              cell.isBold() && 'bold',
              cell.isDim() && 'dim',
              cell.isItalic() && 'italic',
              cell.isBlink() && 'blink',
              cell.isInvisible() && 'invisible',
            ]),
      ]
        .filter(Boolean)
        .join(' ');
      if (runs.length && runs[runs.length - 1][0] === shown) runs[runs.length - 1][1]++;
      else runs.push([shown, 1]);
    }
    rows.push(text.trimEnd());
    styles.push(runs.map(([shown, n]) => `${shown} ×${n}`).join(' | '));
  }
  return { rows, styles };
}

// A page's terminal as test/tmux.js reads a tmux pane: what shows, the
// cursor, and the modes both keep. `visible` is visibleScreen (in a page it
// comes as source).
function comparableState(term, visible) {
  const core = term._core;
  const buffer = core.buffers.active;
  const mouse = core.coreMouseService.activeProtocol;
  return {
    ...visible(term),
    cursor: [buffer.x, buffer.y], // x is the width while a wrap is pending, in both
    modes: {
      cursorShown: !core.coreService.isCursorHidden,
      insert: term.modes.insertMode,
      applicationCursorKeys: term.modes.applicationCursorKeysMode,
      applicationKeypad: term.modes.applicationKeypadMode,
      alternate: core.buffers.active === core.buffers.alt,
      mouse: { VT200: 'vt200', DRAG: 'drag', ANY: 'any' }[mouse] ?? 'none',
      sgrMouse: core.coreMouseService.activeEncoding === 'SGR',
    },
  };
}

// The expressions that read those inside a page, as `window.qorvel.term`.
const inPage = {
  dump: `(${dumpTerminal})(window.qorvel.term)`,
  comparable: `(${comparableState})(window.qorvel.term, ${visibleScreen})`,
};

module.exports = { dumpTerminal, visibleScreen, comparableState, inPage };
