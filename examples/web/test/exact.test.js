'use strict';
// The page as exact as a terminal: compared cell by cell (and by the modes
// both keep) with a bare tmux pane that runs the same program with the same
// keys; a reloaded page compared cell by cell and mode by mode with a page that
// never left; and a terminal query written before any page was there
// answered once.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { isDeepStrictEqual } = require('node:util');
const { startServer, newSession, waitFor, SHELL, SHELL_ENV } = require('./helpers');
const {
  RESULTS,
  launchChromium,
  readScreen,
  waitForScreen,
  showsPrompt,
  openOwner,
  transcriptOf,
  drawnAll,
} = require('./page');
const { TmuxPane } = require('./tmux');
const { inPage, dumpTerminal } = require('./terminal-dump');
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');
const { terminalOptions } = require('../lib/model');
const { adaptTerminal } = require('../lib/terminal-state');

const VIEWPORT = { width: 900, height: 500 };
const LONG_LINE = 'x'.repeat(150);

// What a session's application gets, and the bare pane too.
function sessionEnv(home) {
  return { ...SHELL_ENV, HOME: home, TERM: 'xterm-256color', LC_ALL: 'C.UTF-8' };
}

function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qorvel-web-home-'));
  fs.writeFileSync(
    path.join(home, 'hello.c'),
    '#include <stdio.h>\n/* a comment */\nint main(void)\n{\n    printf("hello %d\\n", 42);\n    return 0;\n}\n',
  );
  fs.writeFileSync(
    path.join(home, 'long.txt'),
    Array.from({ length: 300 }, (_, i) => `line ${i} 数据 ${'x'.repeat(i % 90)}`).join('\n'),
  );
  return home;
}

async function press(page, step) {
  if (step.text !== undefined) await page.keyboard.type(step.text);
  else await page.keyboard.press(step.key);
}

// The same key on both sides; one that starts a program (`shows` what it
// draws first) is followed only once both run it, so that no later key
// reaches the shell on one side and the program on the other.
async function pressBoth(page, pane, step) {
  await press(page, step);
  await pane.send(step);
  if (!step.shows) return;
  await waitForScreen(page, step.shows, (rows) => rows.some((row) => row.includes(step.shows)));
  await waitFor(
    `tmux to show ${step.shows}`,
    async () => (await pane.screen()).rows.some((row) => row.includes(step.shows)),
    15000,
    100,
  );
}

// Both show the same, cell by cell, cursor and modes; as long as one of them
// may still be drawing, they are read again.
async function sameAsPane(page, pane, what) {
  let last;
  const same = async () => {
    const [mine, bare] = await Promise.all([page.evaluate(inPage.comparable), pane.screen()]);
    last = { mine, bare };
    return isDeepStrictEqual(mine, bare);
  };
  try {
    await waitFor(what, same, 15000, 250);
  } catch (err) {
    assert.deepEqual(last.mine, last.bare, `${what}: the page (actual) against tmux (expected)`);
    throw err;
  }
}

// A browser, a server with the shell and a home of its own for every test of a
// suite; the server keeps a session LINGER seconds after its page left.
function browserAndServer(linger) {
  const shared = {};
  before(async () => {
    shared.home = makeHome();
    shared.browser = await launchChromium();
    shared.server = await startServer(['--linger', String(linger), ...SHELL], {
      cwd: shared.home,
      env: sessionEnv(shared.home),
    });
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.stop();
    fs.rmSync(shared.home, { recursive: true, force: true });
  });
  return shared;
}

// The page against a tmux pane that is given the session's output up to
// where the page has drawn it (the application's own bytes, read back
// from its transcript), for programs whose screen depends on the moment.
// The pane does not echo what tmux answers to the queries in it.
async function sameAsReplay(t, page, server, home) {
  const { cols, termRows: rows } = await readScreen(page);
  const file = transcriptOf(server, page);
  const copy = path.join(home, `replay-${path.basename(file)}`);
  let last;
  const same = async () => {
    const { mine, offset } = await page.evaluate(
      `({ mine: ${inPage.comparable}, offset: window.qorvel.state.offset })`,
    );
    const bytes = Buffer.alloc(offset);
    const fd = fs.openSync(file, 'r');
    fs.readSync(fd, bytes, 0, offset, 0);
    fs.closeSync(fd);
    fs.writeFileSync(copy, bytes);
    const pane = await new TmuxPane({
      cols,
      rows,
      command: ['sh', '-c', `stty -echo; cat '${copy}'; tmux wait-for -S replayed; exec sleep 600`],
      env: { TERM: 'xterm-256color', LC_ALL: 'C.UTF-8' },
      cwd: home,
    }).start();
    try {
      await pane.signalled('replayed');
      last = { mine, bare: await pane.screen() };
    } finally {
      await pane.stop();
    }
    return isDeepStrictEqual(last.mine, last.bare);
  };
  try {
    await waitFor('the same screen as tmux replaying the output', same, 30000, 250);
  } catch (err) {
    assert.deepEqual(last.mine, last.bare, 'the page (actual) against tmux (expected)');
    throw err;
  }
}

const text = (value) => ({ text: value });
const key = (name) => ({ key: name });
const line = (value, shows) => [text(value), { key: 'Enter', shows }];

// Programs run live on both sides with the same keys, compared after each.
const LIVE = [
  [
    'bash',
    [
      ...line('echo one two three; printf "\\033[1;31mred\\033[0m \\033[44mblue\\033[0m\\n"'),
      ...line(`echo ${LONG_LINE}`),
      ...line("printf '\\033[20l'; printf 'after\\na reset\\nof the new-line mode\\n'"),
      text('a line being edited'),
      key('Control+C'),
    ],
  ],
  [
    'wide characters',
    [
      ...line(
        'printf "日本語 ✓ 😀 🎉 数据\\n"; printf "%s" "数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据数据"; echo',
      ),
      text('echo 数据😀'),
      key('ArrowLeft'),
      key('ArrowLeft'),
      text('x'),
      key('Enter'),
    ],
  ],
  [
    'less',
    [
      ...line('less -R long.txt', 'line 0'),
      text(' '),
      text('/line 2'),
      key('Enter'),
      text('G'),
      text('q'),
    ],
  ],
  [
    'man bash',
    [...line('man bash', 'Manual page'), text(' '), text('/SHELL'), key('Enter'), text('q')],
  ],
  [
    'nano',
    [
      ...line('nano -I long.txt', 'GNU nano'),
      key('ArrowDown'),
      key('ArrowDown'),
      text('typed'),
      key('PageDown'),
      key('Control+X'),
      text('n'),
    ],
  ],
  [
    'vim',
    [
      // vim asks the terminal for its background colour and its version and
      // chooses colours and keys by the answers, which tmux gives otherwise
      // than xterm.js: here it asks nothing.
      ...line(
        'vim -u NONE -i NONE -N -n --cmd "set t_RB= t_RF= t_RV= t_u7=" -c "syntax on" -c "set number ruler" hello.c',
        '"hello.c"',
      ),
      text('jjww'),
      text('i'),
      text('XYZ '),
      key('Escape'),
      ...line(':set list'),
      ...line(':q!'),
    ],
  ],
  [
    'mc',
    [
      ...line('mc -u', '1Help'),
      key('ArrowDown'),
      key('ArrowDown'),
      key('Tab'),
      key('F10'),
      text('y'),
    ],
  ],
];

// Programs whose screen depends on the moment (the time, the load): the
// pane replays the session's own output.
const REPLAYED = [
  ['top', [...line('top -d 100', 'PID'), text('c')]],
  ['htop', [...line('htop -d 100', 'PID'), key('ArrowDown'), text('t')]],
];

describe('the page against a bare tmux pane', { timeout: 600000 }, () => {
  const shared = browserAndServer(2);

  async function withOwner(t, body) {
    const context = await shared.browser.newContext({ viewport: VIEWPORT });
    t.after(() => context.close());
    let page;
    try {
      page = await openOwner(context, shared.server);
      await body(page);
    } catch (err) {
      fs.mkdirSync(RESULTS, { recursive: true });
      const file = path.join(RESULTS, `exact-${t.name.replace(/[^a-z0-9]+/gi, '-')}.png`);
      await page?.screenshot({ path: file }).catch(() => {});
      err.message += ` (screenshot: ${file})`;
      throw err;
    }
  }

  for (const [name, steps] of LIVE)
    test(`${name}: the same cells as in tmux after every key`, (t) =>
      withOwner(t, async (page) => {
        const { cols, termRows: rows } = await readScreen(page);
        const pane = await new TmuxPane({
          cols,
          rows,
          command: ['bash', '--norc', '--noprofile'],
          env: sessionEnv(shared.home),
          cwd: shared.home,
        }).start();
        t.after(() => pane.stop());
        await sameAsPane(page, pane, 'the prompt');
        for (const [i, step] of steps.entries()) {
          await pressBoth(page, pane, step);
          await sameAsPane(page, pane, `after ${JSON.stringify(step)} (step ${i + 1})`);
        }
      }));

  for (const [name, steps] of REPLAYED)
    test(`${name}: the same cells as tmux shows for the same output`, (t) =>
      withOwner(t, async (page) => {
        for (const step of steps) {
          await press(page, step);
          if (step.shows)
            await waitForScreen(page, step.shows, (r) => r.some((row) => row.includes(step.shows)));
        }
        await sameAsReplay(t, page, shared.server, shared.home);
        await page.keyboard.press('q');
      }));
});

describe('a reloaded page against a page that never left', { timeout: 600000 }, () => {
  const shared = browserAndServer(5);

  const PROGRAMS = [
    ['top', [...line('top -d 100')]],
    ['htop', [...line('htop -d 100'), key('ArrowDown')]],
    [
      'vim',
      [
        ...line(
          'vim -u NONE -i NONE -N -n -c "syntax on" -c "set number ruler" hello.c',
          '"hello.c"',
        ),
        ...line(':set list'),
        ...line(':split'),
        text('jjwwiXYZ '),
      ],
    ],
    ['less', [...line('less -R long.txt'), text(' '), text('/line 2'), key('Enter')]],
    ['mc', [...line('mc -u'), key('ArrowDown'), key('Tab')]],
    [
      'a shell after a reset of the new-line mode',
      line("printf '\\033[20l'; printf 'one\\ntwo\\n'"),
    ],
  ];

  for (const [name, steps] of PROGRAMS)
    test(`${name}: every cell and mode as on the page that never left`, async (t) => {
      const context = await shared.browser.newContext({ viewport: VIEWPORT });
      t.after(() => context.close());
      const owner = await openOwner(context, shared.server);
      const link = await owner.locator('#share-link').getAttribute('href');
      const watcher = await (await shared.browser.newContext({ viewport: VIEWPORT })).newPage();
      t.after(() => watcher.context().close());
      await watcher.goto(link);
      await waitForScreen(watcher, 'the prompt', showsPrompt);
      for (const step of steps) await press(owner, step);
      await drawnAll(owner, shared.server);
      await owner.reload();
      let last;
      await waitFor(
        'the reloaded page to show what the other one does',
        async () => {
          await drawnAll(owner, shared.server);
          await drawnAll(watcher, shared.server);
          const [reloaded, stayed] = await Promise.all([
            owner.evaluate(inPage.dump),
            watcher.evaluate(inPage.dump),
          ]);
          last = { reloaded, stayed };
          return isDeepStrictEqual(reloaded, stayed);
        },
        20000,
        250,
      ).catch((err) => {
        assert.deepEqual(last.reloaded, last.stayed);
        throw err;
      });
    });
});

describe('a flood passed over', { timeout: 240000 }, () => {
  const shared = browserAndServer(2);

  test('leaves every cell and mode as drawing all of it does', async (t) => {
    const context = await shared.browser.newContext({ viewport: VIEWPORT });
    t.after(() => context.close());
    const page = await openOwner(context, shared.server);
    // Far more lines than the page draws in a second, coloured, erased and
    // moved along; the pen set in the middle still holds for the last ones.
    const coloured = `yes "$(printf '\\033[31mred\\033[m plain\\033[K\\tx\\r')" | head -n 700000`;
    const plain = "yes 'plain line' | head -n 700000";
    await page.keyboard.type(
      `${coloured}; printf 'green\\033[1;4;32m\\n'; ${plain}; printf '\\033[m'; echo done`,
    );
    await page.keyboard.press('Enter');
    await waitForScreen(
      page,
      'the prompt after it',
      (rows) => rows.some((row) => row === 'done') && showsPrompt(rows),
      60000,
    );
    await drawnAll(page, shared.server);
    const { passed, skipped } = await page.evaluate(() => window.qorvel.state);
    assert.ok(passed > 0, 'nothing was passed over');
    assert.equal(skipped, 0);
    const { cols, termRows: rows } = await readScreen(page);
    const whole = new Terminal(terminalOptions(cols, rows, 1000));
    whole.loadAddon(new Unicode11Addon());
    whole.unicode.activeVersion = '11';
    adaptTerminal(whole);
    await new Promise((resolve) =>
      whole.write(fs.readFileSync(transcriptOf(shared.server, page)), resolve),
    );
    assert.deepEqual(await page.evaluate(inPage.dump), dumpTerminal(whole));
    whole.dispose();
  });
});

describe('a query before any page is there', { timeout: 120000 }, () => {
  let browser;
  let home;
  before(async () => {
    home = makeHome();
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    fs.rmSync(home, { recursive: true, force: true });
  });

  // Starts a session of `application` with no page, as a script would, and
  // opens its owner's page a moment later.
  async function lateOwner(t, application) {
    const server = await startServer(['--linger', '2', '--', ...application], {
      cwd: home,
      env: sessionEnv(home),
    });
    t.after(() => server.stop());
    const context = await browser.newContext({ viewport: VIEWPORT });
    t.after(() => context.close());
    // The size the page will have, so that it resizes nothing when it comes.
    const probe = await context.newPage();
    await probe.goto(`${server.url}/#token=${server.token}`);
    const size = await waitFor(
      "the page's size",
      () =>
        probe.evaluate(
          () =>
            window.qorvel.state.connected &&
            window.qorvel.term.cols && {
              cols: window.qorvel.term.cols,
              rows: window.qorvel.term.rows,
            },
        ),
      15000,
    );
    await probe.close();
    const id = await newSession(server, size);
    return {
      server,
      size,
      id,
      context,
      open: async () => {
        const page = await context.newPage();
        await page.goto(`${server.url}/s/${id}#token=${server.token}`);
        return page;
      },
    };
  }

  test('is answered once, by the server, and the page that comes later does not answer it again', async (t) => {
    const script =
      "printf '\\033[c'; IFS= read -rs -N 7 -t 10 first; printf 'first: %q\\n' \"$first\"; " +
      'IFS= read -rs -N 1 -t 4 more; printf \'more: [%q]\\n\' "$more"; exec sleep 60';
    const { open } = await lateOwner(t, ['bash', '--norc', '--noprofile', '-c', script]);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const page = await open();
    const { rows } = await waitForScreen(
      page,
      'both reads',
      (r) => r.some((row) => row.startsWith('more:')),
      15000,
    );
    assert.deepEqual(rows.filter(Boolean), ["first: $'\\E[?1;2c'", "more: ['']"]);
  });

  // vttest's later screens take it that the switch to 132 columns made the
  // terminal that wide, which the session's terminal (at the owner's window's
  // size) cannot be; the menu and the first screen show on any width alike.
  test("vttest's first query: the menu comes, and its screens are as tmux shows the same output", async (t) => {
    const { server, open } = await lateOwner(t, ['vttest']);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const page = await open();
    await waitForScreen(page, "vttest's menu", (r) =>
      r.some((row) => row.includes('Enter choice number')),
    );
    await sameAsReplay(t, page, server, home);
    await page.locator('.xterm').click();
    for (const step of line('1')) {
      await press(page, step);
      if (step.key === 'Enter') await sameAsReplay(t, page, server, home);
    }
  });
});
