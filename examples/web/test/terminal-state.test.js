'use strict';
// The server's copy of a screen, as a page that attaches late gets it: every
// kind of terminal state rebuilt from the serialized screen (and still the
// same after more output), the copy cut at any point of real programs'
// output, and who answers a terminal query.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');
const { serializeTerminal, ColourTable, adaptTerminal } = require('../lib/terminal-state');
const { ScreenModel, terminalOptions } = require('../lib/model');
const { Transcript, SessionPaths } = require('qorvel-client');
const { Answers } = require('../lib/answers');
const { dumpTerminal } = require('./terminal-dump');
const { startServer, attach, newSession, waitFor, sleep, SHELL, SHELL_ENV } = require('./helpers');

// A terminal as the page and the server's copy make theirs.
function makeTerminal(cols, rows, scrollback) {
  const term = new Terminal(terminalOptions(cols, rows, scrollback));
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  adaptTerminal(term);
  return term;
}

const write = (term, data) => new Promise((resolve) => term.write(data, resolve));

// Rebuilds `source` in a fresh terminal from its serialized screen.
async function rebuilt(source, colours) {
  const copy = makeTerminal(source.cols, source.rows, source.options.scrollback);
  const copyColours = new ColourTable(copy, () => {});
  await write(copy, serializeTerminal(source, colours));
  return { copy, copyColours };
}

// What follows the rebuild, to show state that only later output reveals:
// the pen, a pending wrap, margins, tab stops, character sets in GL and G1,
// the saved cursor, insert and origin modes, a line feed at the bottom.
const FOLLOWING = 'Z\nY\tT\x1b8W\x0eqx\x0fq\x1b[5;1HJ\x1bMK\x1b[99BL\n\nM';

const CASES = [
  ['plain lines', 'hello\nworld'],
  [
    'colours and attributes of every kind',
    '\x1b[31mred\x1b[42mgreen\x1b[1;3;4mX\x1b[0m \x1b[38;5;200mP\x1b[38;2;1;2;3mR' +
      '\x1b[4:3;58;5;9mC\x1b[21mD\x1b[2;5;7;8;9;53mE\x1b[m\x1b[91;104mF\x1b[m',
  ],
  ['the pen after the last character', 'a\x1b[1;7;44m'],
  ['a soft wrap', 'abcdefghijklmnopqrstuvwxyz0123'],
  ['a soft wrap after a blank last column', 'abcdefghijklmnopqrst\x1b[20G\x1b[Xuv'],
  ['a soft wrap before a blank first column', 'abcdefghijklmnopqrstu\x1b[1G\x1b[Xv'],
  ['a pending wrap', 'abcdefghijklmnopqrst'],
  ['a pending wrap after a wide character', 'abcdefghijklmnopqr日'],
  ['wide characters and emoji', '日本語😀x\n数据 ✓ 🎉'],
  ['a wide character that did not fit', 'abcdefghijklmnopqrs日本'],
  ['combining characters', 'e\u0301a\u0308'],
  ['the scrollback', Array.from({ length: 15 }, (_, i) => i + 1).join('\n')],
  [
    'a first line that continues one dropped from a full scrollback',
    '1\n2\n3\n4\n5\n6\n7\n8\n9\nabcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOP\nx\ny',
  ],
  ['blank cells with a background', '\x1b[44m\x1b[2J\x1b[Hx\x1b[K\nline\x1b[0m'],
  [
    'the alternate screen, the pen not carried into it',
    'normal\x1b[1;7m\x1b[?1049h\x1b[Halt\x1b[0m screen\x1b[1m',
  ],
  ['the alternate screen without a saved cursor', 'normal\x1b[?47hfoo'],
  ['margins and origin mode', '\x1b[2;4r\x1b[?6h\x1b[2;3Hx'],
  ['margins of the normal screen under the alternate one', '\x1b[2;5r\x1b[?1049h\x1b[3;4r'],
  ['tab stops', '\x1b[3g\x1b[5G\x1bH\x1b[13G\x1bH\x1b[H'],
  ['tab stops of the alternate screen', '\x1b[?1049h\x1b[3g\x1b[7G\x1bH\x1b[H'],
  ['character sets in G0 to G3 and GL', '\x1b(0\x1b)A\x1b*0\x1b+A\x0eqq'],
  ['a character set in G2 shifted in', '\x1b*0\x1bnqq'],
  ['the saved cursor, its pen and set', 'ab\x1b[31m\x1b(0\x1b7\x1b(B\x1b[m\x1b[4;5Hx'],
  ['a set restored with the cursor, no longer in GL', '\x1b(0\x1b7\x1b(B\x1b8'],
  ['the saved cursor of the alternate screen, left', '\x1b[?1049h\x1b[3;3H\x1b7\x1b[?1049l'],
  ['the saved set of the alternate screen, left', '\x1b[?1049h\x1b(0\x1b7\x1b(B\x1b[?1049l'],
  [
    'modes',
    '\x1b[4h\x1b[?1h\x1b=\x1b[?7l\x1b[?12h\x1b[?25l\x1b[?45h\x1b[?1002h\x1b[?1006h' +
      '\x1b[?1004h\x1b[?2004h\x1b[5 q\x1b[20h',
  ],
  ['other mouse modes', '\x1b[?9h\x1b[?1016h'],
  ['a steady underline cursor', '\x1b[4 q'],
  [
    'a title, an icon name and their stacks',
    '\x1b]2;one\x07\x1b[22;2t\x1b]2;two\x07\x1b]1;icon\x07',
  ],
  ['colours set by OSC', '\x1b]11;#102030\x07\x1b]4;3;rgb:ff/00/00\x07\x1b]10;#abcdef\x07'],
  ['links', '\x1b]8;;http://a\x1b\\link\x1b]8;;\x1b\\ no \x1b]8;id=x;http://b\x1b\\B'],
  ['protected characters', '\x1b[1"qP\x1b[0"qn\x1b[1"q'],
  ['a reset of the new-line mode', 'one\x1b[20l\ntwo\nthree'],
  ['a soft reset', '\x1b[1m\x1b(0\x1b[2;3r\x1b[?25l\x1b[!px'],
];

describe('the serialized screen', () => {
  for (const [name, input] of CASES)
    test(`rebuilds ${name}`, async () => {
      const source = makeTerminal(20, 6, 5);
      const colours = new ColourTable(source, () => {});
      await write(source, input);
      const { copy, copyColours } = await rebuilt(source, colours);
      assert.deepEqual(dumpTerminal(copy), dumpTerminal(source));
      assert.deepEqual([...copyColours.set], [...colours.set]);
      await write(source, FOLLOWING);
      await write(copy, FOLLOWING);
      assert.deepEqual(dumpTerminal(copy), dumpTerminal(source), 'after more output');
    });

  test('sets every mode explicitly, so a reset terminal that had other modes takes it', async () => {
    const source = makeTerminal(20, 6, 5);
    await write(source, 'x');
    const copy = makeTerminal(20, 6, 5);
    // What a page's terminal.reset() leaves: options and the title.
    await write(copy, '\x1b[20h\x1b[?12h\x1b]2;old\x07\x1b]11;#ffffff\x07');
    copy.reset();
    const colours = new ColourTable(copy, () => {});
    await write(copy, serializeTerminal(source));
    assert.deepEqual(dumpTerminal(copy), dumpTerminal(source));
    assert.deepEqual([...colours.set], []);
  });
});

describe('who answers a terminal query', () => {
  const page = {};
  const cases = [
    // [name, what happens, answers typed by the copy]
    ['no page: the copy', (a) => a.fromCopy(0, 10, 'A'), ['A']],
    [
      'a page drew it: nobody else',
      (a) => {
        a.pageFrom(page, 0);
        a.pageDrew(page, 10);
        a.fromCopy(0, 10, 'A');
      },
      [],
    ],
    [
      'a page still to draw it, then does: nobody else',
      (a) => {
        a.pageFrom(page, 0);
        a.fromCopy(0, 10, 'A');
        a.pageDrew(page, 10);
      },
      [],
    ],
    [
      'a page that leaves before it drew it: the copy, once',
      (a) => {
        a.pageFrom(page, 0);
        a.fromCopy(0, 10, 'A');
        a.pageLeft(page);
        a.pageLeft(page);
      },
      ['A'],
    ],
    [
      'a page that drew it and left: nobody else',
      (a) => {
        a.pageFrom(page, 0);
        a.pageDrew(page, 10);
        a.pageLeft(page);
        a.fromCopy(0, 10, 'A');
      },
      [],
    ],
    [
      'a page that attached after it: the copy',
      (a) => {
        a.pageFrom(page, 10);
        a.pageDrew(page, 20);
        a.fromCopy(0, 10, 'A');
      },
      ['A'],
    ],
    [
      'a page that skipped it: the copy',
      (a) => {
        a.pageFrom(page, 0);
        a.fromCopy(0, 10, 'A');
        a.pageSkipped(page, 0, 30);
        a.pageDrew(page, 40);
      },
      ['A'],
    ],
  ];
  for (const [name, happen, wanted] of cases)
    test(name, () => {
      const typed = [];
      happen(new Answers((text) => typed.push(text)));
      assert.deepEqual(typed, wanted);
    });
});

// Follows a transcript file that grows in pieces, as a session's does.
class GrowingTranscript {
  constructor(dir) {
    this.paths = new SessionPaths(path.join(dir, `s${Math.random().toString(16).slice(2)}`));
    this.file = this.paths.buf;
    fs.writeFileSync(this.file, '');
  }

  async open() {
    this.transcript = await Transcript.open(this.paths);
  }

  async append(bytes) {
    fs.appendFileSync(this.file, bytes);
    this.transcript.poke();
  }
}

async function settled(model, size) {
  await waitFor(
    'the copy to read everything',
    () => model.reader.offset === size && model.writing === 0,
    10000,
    5,
  );
}

// Answers the copy's queries as a page does: a copy whose `type` is given.
async function modelOver(dir, { type, cols = 80, rows = 24, sizes = [] } = {}) {
  const growing = new GrowingTranscript(dir);
  await growing.open();
  const model = new ScreenModel(growing.transcript, {
    cols,
    rows,
    scrollback: 1000,
    sizes,
    pagesBehind: () => false,
    type,
  });
  return { growing, model };
}

describe("the server's copy of the screen", () => {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-state-'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  test('answers a query that no page reads, once', async () => {
    const typed = [];
    const { growing, model } = await modelOver(dir, { type: (text) => typed.push(text) });
    await growing.append('\x1b[c\x1b[6n');
    await settled(model, 7);
    assert.deepEqual(typed, ['\x1b[?1;2c', '\x1b[1;1R']);
    const page = {};
    const snap = await model.snapshot();
    model.answers.pageFrom(page, snap.offset);
    await growing.append('x\x1b[6n');
    await settled(model, 12);
    model.answers.pageDrew(page, 12);
    assert.deepEqual(typed, ['\x1b[?1;2c', '\x1b[1;1R'], 'the page answers the new one');
    model.dispose();
  });

  // A burst far longer than the scrollback: the copy draws a screenful of it,
  // not all of it, and ends as a terminal that drew every byte; a query that
  // follows a few lines at the top is answered where they leave the cursor.
  test('passes over what a burst scrolls out unseen, and ends as drawing all of it', async () => {
    const line = (i) => `\x1b[3${i % 8}mline ${i}\x1b[m plain\x1b[K\tend\r\n`;
    const lines = (from, to) =>
      Array.from({ length: to - from }, (_, k) => line(from + k)).join('');
    for (const [name, burst, answers] of [
      ['plain lines', `${lines(0, 30000)}\x1b[1;4;32mgreen\r\n${lines(30000, 40000)}`, []],
      ['a query after five lines', `${lines(0, 5)}\x1b[6n${lines(5, 30000)}`, ['\x1b[6;1R']],
    ]) {
      const typed = [];
      const { growing, model } = await modelOver(dir, { type: (text) => typed.push(text) });
      let passed = 0;
      const pass = model.pass.bind(model);
      model.pass = (bytes, pen) => {
        passed += bytes;
        pass(bytes, pen);
      };
      const bytes = Buffer.from(burst);
      await growing.append(bytes);
      await settled(model, bytes.length);
      assert.ok(passed > bytes.length / 2, `${name}: passed over ${passed} of ${bytes.length}`);
      assert.deepEqual(typed, answers, name);
      const whole = makeTerminal(80, 24, 1000);
      await write(whole, bytes);
      assert.deepEqual(dumpTerminal(model.term), dumpTerminal(whole), name);
      whole.dispose();
      model.dispose();
    }
  });

  // A resize in the middle of the burst: the lines kept are counted at the
  // size the lines after it are drawn at.
  test('passes over a burst across a resize to more rows as drawing all of it does', async () => {
    const before = Buffer.from(`${'a\r\n'.repeat(100)}`);
    const after = Buffer.from(Array.from({ length: 30000 }, (_, i) => `line ${i}\r\n`).join(''));
    const sizes = [{ offset: before.length, cols: 80, rows: 60 }];
    const { growing, model } = await modelOver(dir, { sizes });
    const bytes = Buffer.concat([before, after]);
    await growing.append(bytes);
    await settled(model, bytes.length);
    const whole = makeTerminal(80, 24, 1000);
    await write(whole, before);
    whole.resize(80, 60);
    await write(whole, after);
    assert.deepEqual(dumpTerminal(model.term), dumpTerminal(whole));
    whole.dispose();
    model.dispose();
  });

  test('a page starts where a sequence or a character that a piece cut began', async () => {
    for (const [first, rest] of [
      ['ab\x1b[3', '1mred'],
      ['ab\x1b]2;tit', 'le\x07x'],
      ['ab\xe6\x97', '\xa5x'],
      ['ab\x1b', '[1mx'],
    ]) {
      const { growing, model } = await modelOver(dir);
      const bytes = Buffer.from(first + rest, 'latin1');
      await growing.append(bytes.subarray(0, first.length));
      await settled(model, first.length);
      const snap = await model.snapshot();
      assert.equal(snap.offset, 2, JSON.stringify(first));
      await growing.append(bytes.subarray(first.length));
      await settled(model, bytes.length);
      const page = makeTerminal(80, 24, 1000);
      await write(page, snap.screen);
      await write(page, bytes.subarray(snap.offset));
      assert.deepEqual(dumpTerminal(page), dumpTerminal(model.term), JSON.stringify(first));
      model.dispose();
    }
  });
});

// Real programs' output, recorded from a session, replayed into the copy in
// pieces of every size: wherever a page attaches, it ends up as the copy that
// read everything, cell by cell and mode by mode.
describe("a page that attaches anywhere in a program's output", { timeout: 180000 }, () => {
  let server;
  let home;
  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-home-'));
    fs.writeFileSync(
      path.join(home, 'hello.c'),
      '#include <stdio.h>\n/* a comment */\nint main(void)\n{\n    printf("hello %d\\n", 42);\n    return 0;\n}\n',
    );
    fs.writeFileSync(
      path.join(home, 'long.txt'),
      Array.from({ length: 300 }, (_, i) => `line ${i} \u6570\u636e ${'x'.repeat(i % 90)}`).join(
        '\n',
      ),
    );
    server = await startServer(['--linger', '1', ...SHELL], {
      cwd: home,
      env: { ...SHELL_ENV, HOME: home },
    });
  });
  after(async () => {
    await server?.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });

  // Runs `command` in a session, types `keys` (a pause after each), and
  // returns the session's whole transcript.
  async function record(command, keys) {
    const id = await newSession(server);
    const client = await attach(server, id);
    await client.waitForOutput('web$ ');
    const transcriptFile = path.join(
      server.sessionDirs().find((d) => fs.existsSync(path.join(d, `${id}_buf`))),
      `${id}_buf`,
    );
    client.type(`${command}\r`);
    await sleep(1500);
    for (const key of keys) {
      client.type(key);
      await sleep(400);
    }
    const transcript = fs.readFileSync(transcriptFile);
    client.type('exit\r');
    await client.close();
    return transcript;
  }

  const PROGRAMS = [
    [
      'vim',
      'vim -u NONE -i NONE -N -c "syntax on" -c "set number ruler" hello.c',
      ['jjwwi', 'XYZ ', '\x1b:set list\r', ':q!\r'],
    ],
    ['less', 'less -R long.txt', [' ', '/line 2\r', 'G', 'q']],
    ['mc', 'mc -u', ['\x1b[B', '\x1b[B', '\t', '\x1b[21~', 'y']],
    ['htop', 'htop -d 100', ['\x1b[B', '\x1b[B', 't', 'q']],
    ['top', 'top -d 100', ['c', 'q']],
    ['man bash', 'MANPAGER="less -R" man bash', [' ', '/SHELL\r', 'q']],
  ];

  for (const [name, command, keys] of PROGRAMS)
    test(`${name}: attached at any of its pieces, identical to the copy that read it all`, async () => {
      const transcript = await record(command, keys);
      assert.ok(transcript.length > 1000, `${name} wrote only ${transcript.length} bytes`);
      // Pieces of every size, ending anywhere: in a sequence, a character.
      let seed = 7;
      const random = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
      const { growing, model } = await modelOver(dir(), { cols: 80, rows: 24 });
      const whole = makeTerminal(80, 24, 1000);
      await write(whole, transcript);
      const attachedAt = [];
      for (let at = 0; at < transcript.length; ) {
        const next = Math.min(transcript.length, at + 1 + Math.floor(random() * 3000));
        await growing.append(transcript.subarray(at, next));
        await settled(model, next);
        attachedAt.push(await model.snapshot());
        at = next;
      }
      for (const snap of attachedAt) {
        const page = makeTerminal(80, 24, 1000);
        await write(page, snap.screen);
        await write(page, transcript.subarray(snap.offset));
        assert.deepEqual(dumpTerminal(page), dumpTerminal(whole), `attached at ${snap.offset}`);
        page.dispose();
      }
      model.dispose();
    });

  function dir() {
    return server.tmp;
  }
});
