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
  const colour = (mode, value) =>
    mode === 0 ? 'default' : `${mode >> 24}:${value.toString(16)}`;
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

module.exports = { dumpTerminal };
