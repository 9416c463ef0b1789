'use strict';
// Who answers a session's terminal queries. A program asks its terminal
// things in its output (where is the cursor, what kind of terminal are you,
// which colour is the background) and waits for the answer on its input. A
// terminal answers each query it reads once; here several terminals read the
// same output: the owner's page, and the server's copy of the screen
// (lib/model.js), which also reads what was written while no page was there
// (a program's very first query, say). Viewers' pages never answer. So each
// query is answered by the owner's page that drew it, or else by the copy,
// and never twice: a page that attaches later starts after what the copy has
// read, so it never reads an old query again.
//
// Offsets are the transcript's. The copy tells, for each piece it parsed,
// what its terminal answered; a page tells how far it has drawn.

class Answers {
  // `type(text)`: into the application's input.
  constructor(type) {
    this.type = type;
    this.pages = new Map(); // attached owner page → {from, drawn, gaps}
    this.left = []; // the same for owner pages that went away
    this.waiting = []; // the copy's answers to bytes a page may still draw
  }

  // An owner page draws the output from `offset` on.
  pageFrom(page, offset) {
    this.pages.set(page, { from: offset, drawn: offset, gaps: [] });
  }

  pageDrew(page, offset) {
    const reach = this.pages.get(page);
    if (!reach) return;
    reach.drawn = Math.max(reach.drawn, offset);
    this.settle();
  }

  // The page passed over [from, to) to catch up: it answered nothing there.
  pageSkipped(page, from, to) {
    this.pages.get(page)?.gaps.push([from, to]);
    this.settle();
  }

  pageLeft(page) {
    const reach = this.pages.get(page);
    if (!reach) return;
    this.pages.delete(page);
    this.left.push(reach);
    this.settle();
  }

  // What the copy's terminal answered while parsing [start, end).
  fromCopy(start, end, text) {
    this.left = this.left.filter((reach) => reach.drawn > start);
    const verdict = this.verdict(start, end);
    if (verdict === 'copy') this.type(text);
    else if (verdict === 'wait') this.waiting.push({ start, end, text });
  }

  // 'page' when a page has drawn all of [start, end) and so answered what
  // in it needed an answer; 'wait' while an attached page is still to draw
  // it; else 'copy'. A query somewhere inside a piece that a page left
  // having drawn only part of is counted as not drawn: answered by the copy.
  verdict(start, end) {
    const drew = (reach) =>
      reach.from <= start &&
      end <= reach.drawn &&
      !reach.gaps.some(([a, b]) => a < end && start < b);
    if (this.left.some(drew)) return 'page';
    let wait = false;
    for (const reach of this.pages.values()) {
      if (drew(reach)) return 'page';
      if (reach.from <= start && !reach.gaps.some(([a, b]) => a < end && start < b)) wait = true;
    }
    return wait ? 'wait' : 'copy';
  }

  settle() {
    const still = [];
    for (const answer of this.waiting) {
      const verdict = this.verdict(answer.start, answer.end);
      if (verdict === 'copy') this.type(answer.text);
      else if (verdict === 'wait') still.push(answer);
    }
    this.waiting = still;
  }
}

module.exports = { Answers };
