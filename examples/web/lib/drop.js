'use strict';
// Which output a terminal can pass over without a difference. Lines of text
// that are followed by at least as many lines as the terminal keeps (its
// screen and scrollback) leave nothing of themselves once those have scrolled
// in after them, when all they do besides printing stays on their own line
// (carriage returns, tabs, erasing and moving along the line) or is the pen
// (SGR). Passing over them, and setting the pen they leave, gives exactly the
// terminal that drawing them gives: that is how a reader far behind a flood
// catches up without losing what a page that kept up would show.
//
// Only whole lines are passed over, from a line's start to a line's start, in
// a terminal whose scroll margins are the whole screen (lines that scroll
// inside margins would leave the rows around them otherwise).

const LF = 0x0a;
const ESC = 0x1b;
// C0 controls whose effect stays on the line: BEL, BS, TAB, CR.
const LINE_CONTROLS = new Set([0x07, 0x08, 0x09, 0x0d]);
// CSI finals that act on the current line only: ICH, CUF, CUB, CHA, EL, DCH,
// ECH; and SGR, which sets the pen.
const LINE_FINALS = new Set([0x40, 0x43, 0x44, 0x47, 0x4b, 0x50, 0x58]);
const SGR = 0x6d;

// Where, counting back from `bytes`' end, the last `lines` line feeds begin:
// the offset just after the line feed before them, or -1 when there are not
// that many line feeds and one more.
function startOfLastLines(bytes, lines) {
  let at = bytes.length;
  for (let seen = 0; seen <= lines; seen++) {
    at = bytes.lastIndexOf(LF, at - 1);
    if (at < 0) return -1;
  }
  return at + 1;
}

// The end of the longest run of whole lines at the start of `bytes` that can
// be passed over (0 for none), and the SGR sequences in it from the last one
// that resets the pen: what sets the pen those lines leave.
function passableLines(bytes) {
  const sgrs = []; // [start, end) of every SGR sequence
  let reset = 0; // index in sgrs of the last one that resets the pen
  let lineEnd = 0;
  let sgrsAtLineEnd = 0;
  let resetAtLineEnd = 0;
  const length = bytes.length;
  for (let i = 0; i < length; i++) {
    const b = bytes[i];
    if (b >= 0x20) {
      // A C1 control in UTF-8 (U+0080 to U+009F) is a control like ESC's.
      if (b === 0xc2 && i + 1 < length && bytes[i + 1] >= 0x80 && bytes[i + 1] < 0xa0) break;
      continue;
    }
    if (b === LF) {
      lineEnd = i + 1;
      sgrsAtLineEnd = sgrs.length;
      resetAtLineEnd = reset;
      continue;
    }
    if (LINE_CONTROLS.has(b)) continue;
    if (b !== ESC || bytes[i + 1] !== 0x5b) break;
    // CSI: parameters (digits, ';' and ':') only, then the final.
    let j = i + 2;
    while (j < length && bytes[j] >= 0x30 && bytes[j] <= 0x3b) j++;
    if (j >= length || (bytes[j] !== SGR && !LINE_FINALS.has(bytes[j]))) break;
    if (bytes[j] === SGR) {
      if (resetsPen(bytes, i + 2, j)) reset = sgrs.length;
      sgrs.push([i, j + 1]);
    }
    i = j;
  }
  const pen = sgrs
    .slice(resetAtLineEnd, sgrsAtLineEnd)
    .map(([from, to]) => bytes.toString('latin1', from, to))
    .join('');
  return { length: lineEnd, pen };
}

// Whether the SGR with parameters bytes[from, to) starts with a reset (none,
// or a first parameter 0), after which nothing of the pen before it counts.
function resetsPen(bytes, from, to) {
  let i = from;
  while (i < to && bytes[i] === 0x30) i++;
  return i === to || bytes[i] === 0x3b;
}

module.exports = { startOfLastLines, passableLines };
