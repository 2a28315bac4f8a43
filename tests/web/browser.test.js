// The page in a real browser: headless Chromium, driven by puppeteer-core, on the page and
// bridge that web/serve starts, as `./dev serve --web` does. The menu read from xterm.js's
// buffer, the face moving, a whole application typed on the page's keyboard and its report
// against the virtual device's, and a closed page hanging up its darerod.
//   DAREROD_PROGRAM           the darerod binary to serve
//   DAREROD_EXPECTED_REPORT   web_expected_report, the virtual device's report for given keys
//   CHROMIUM                  the browser (default /usr/bin/chromium)
//   DAREROD_WEB_SCREENSHOT    where the picture of the page with the menu goes (optional)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';

const repo = path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../..');
const require = createRequire(path.join(repo, 'web/package.json'));
const puppeteer = require('puppeteer-core');

const program = process.env.DAREROD_PROGRAM;
const expectedReportTool = process.env.DAREROD_EXPECTED_REPORT;
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const screenshot = process.env.DAREROD_WEB_SCREENSHOT;

const WAIT_MS = 10000;      // the most one step may take on a loaded machine
const HANG_UP_MS = 1000;    // closing the page ends darerod within this (it takes well under 100 ms)
const VIEWPORT = { width: 800, height: 520 };
const ANSI_RED = 1;         // xterm.js palette index of the VGA's colour 4, the highlight
const ANSI_BLACK = 0;

let server;       // web/serve, in its own process group
let browser;
let page;
let reportsDir;   // web/serve's current directory: where darerod writes the reports
let address;      // the page's address

// ---- The server ----

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
    probe.on('error', reject);
  });
}

function startServer(port) {
  reportsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'darerod-web-'));
  server = spawn(path.join(repo, 'web/serve'), [program, String(port), path.join(reportsDir, '.site')],
    { cwd: reportsDir, detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const found = out.match(/open (http:\/\/\S+) in a browser/);
      if (found) resolve(found[1]);
    });
    server.on('exit', (code) => reject(new Error(`web/serve ended (${code}): ${out}`)));
  });
}

// The processes under web/serve, from the kernel's table: pid -> { ppid, state, command }.
function processes() {
  const table = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const command = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      table.set(Number(name), { state: fields[0], ppid: Number(fields[1]), command });
    } catch {
      // gone while we looked
    }
  }
  return table;
}

// The running darerod processes started under web/serve, one per caller.
function darerodsUnderServer() {
  const table = processes();
  const under = (pid) => {
    for (let p = pid; p > 1; p = table.get(p)?.ppid ?? 0)
      if (p === server.pid) return true;
    return false;
  };
  return [...table].filter(([pid, p]) => p.state !== 'Z' && p.command[0] === program && under(pid))
    .map(([pid]) => pid);
}

// ---- The page ----

// Runs `fn(terminal, ...args)` in the page, with the page module's xterm.js terminal.
function inTerminal(fn, ...args) {
  return page.evaluate(async (source, args) => {
    const { terminal } = await import('./darerod.js');
    return new Function('terminal', 'args', `return (${source})(terminal, ...args);`)(terminal, args);
  }, fn.toString(), args);
}

// Row y (1-25) of the terminal: its text, and each cell's glyph and colours.
function row(y) {
  return inTerminal((terminal, y) => {
    const line = terminal.buffer.active.getLine(y - 1);
    const cells = [];
    for (let x = 0; x < terminal.cols; ++x) {
      const cell = line.getCell(x);
      cells.push({
        chars: cell.getChars(),
        fg: cell.isFgPalette() ? cell.getFgColor() : cell.isFgDefault() ? 'default' : 'rgb',
        bg: cell.isBgPalette() ? cell.getBgColor() : cell.isBgDefault() ? 'default' : 'rgb',
      });
    }
    return { text: line.translateToString(), cells };
  }, y);
}

async function waitFor(check, why) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) {
      const screen = [];
      for (let y = 1; y <= 25; ++y) screen.push((await row(y)).text);
      assert.fail(`${why}: not shown within ${WAIT_MS} ms\n${screen.join('\n')}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

const rowHas = async (y, text) => (await row(y)).text.includes(text);

// The menu's entries, on the rows the program writes them, each with its label's cells.
const ENTRIES = [
  /* entry  row  label */
  { entry: 1, y: 11, label: ' Apply (Artist)  ' },
  { entry: 2, y: 13, label: ' Apply (Coder)   ' },
  { entry: 3, y: 15, label: ' Apply (Courier) ' },
  { entry: 4, y: 17, label: ' EXiT DaRErod    ' },
];

async function highlighted(entry) {
  const { y, label } = ENTRIES[entry - 1];
  const { text, cells } = await row(y);
  const at = text.indexOf(label);
  return at >= 0 && cells.slice(at, at + label.length)
    .every((c) => c.bg === ANSI_RED && c.fg === ANSI_BLACK);
}

// ---- The run ----

before(async () => {
  assert.ok(program && expectedReportTool, 'DAREROD_PROGRAM and DAREROD_EXPECTED_REPORT are set');
  address = await startServer(await freePort());
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // No sandbox: tests run as root in CI. SwiftShader gives WebGL2 without a GPU, so the
    // page draws with the renderer a visitor's browser uses.
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
  page = await browser.newPage();
  await page.setViewport(VIEWPORT);
  await page.goto(address);
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    const ended = new Promise((resolve) => server.on('exit', resolve));
    process.kill(-server.pid, 'SIGTERM');
    await ended;
  }
  if (reportsDir) fs.rmSync(reportsDir, { recursive: true, force: true });
});

test('the page shows the menu, entry 1 highlighted, drawn by the WebGL renderer', async () => {
  await waitFor(() => highlighted(1), 'entry 1 highlighted');
  for (const { entry, y, label } of ENTRIES) {
    assert.ok(await rowHas(y, label.trim()), `entry ${entry} on row ${y}`);
    assert.equal(await highlighted(entry), entry === 1, `entry ${entry} highlighted or not`);
  }
  const canvases = await page.$$eval('.xterm-screen canvas', (list) => list.length);
  assert.ok(canvases > 0, 'the WebGL renderer, which draws the box and block glyphs itself');
  if (screenshot) await page.screenshot({ path: screenshot });
});

test('the face moves: the smoke cells change from one read to the next, 250 ms apart', async () => {
  // Columns 41-49 of rows 9-16, where the smoke rises while the mouth draws on the cigarette.
  const smoke = async () => {
    const cells = [];
    for (let y = 9; y <= 16; ++y) cells.push(...(await row(y)).cells.slice(40, 49));
    return cells;
  };
  const puffs = (cells) => cells.some((c) => ['░', '▒', '▓'].includes(c.chars));
  // The mouth rests now and then, with no smoke: first a frame with a puff.
  await waitFor(async () => puffs(await smoke()), 'a puff of smoke');
  const first = await smoke();
  await new Promise((r) => setTimeout(r, 250));
  assert.notDeepEqual(await smoke(), first);
});

test("an application typed on the page's keyboard is written byte for byte as on the virtual device", async () => {
  // Each answer as typed on the page and as the program reads it: é is UTF-8 on the page and
  // code page 437's 130 in the report; Backspace takes back a wrong letter.
  const answers = [
    /* typed on the page          read by the program */
    { keys: ['Zorrx', 'Backspace', 'o'], read: 'Zorrx\bo' },
    { keys: ['Renée Bell'], read: 'Ren\x82e Bell' },
    { keys: ['555-0142'], read: '555-0142' },
    { keys: ['19'], read: '19' },
    { keys: ['Sweden'], read: 'Sweden' },
    { keys: ['Lund'], read: 'Lund' },
    { keys: ['ZiNK'], read: 'ZiNK' },
    { keys: ['C, Pascal, asm'], read: 'C, Pascal, asm' },
    { keys: ['6'], read: '6' },
    { keys: ['USR 16.8k HST'], read: 'USR 16.8k HST' },
    { keys: ['486DX2/66'], read: '486DX2/66' },
    { keys: ['4'], read: '4' },
  ];
  const type = async (keys) => {
    for (const k of keys) {
      if (['Backspace', 'Enter', 'ArrowDown', 'Escape'].includes(k)) await page.keyboard.press(k);
      else await page.keyboard.type(k);
    }
  };
  await waitFor(() => highlighted(1), 'the menu');
  await type(['ArrowDown']);
  await waitFor(() => highlighted(2), 'Down: the coder entry');
  await type(['Enter']);
  await waitFor(() => rowHas(6, 'Coder Application'), 'Enter: the coder form');
  for (const answer of answers) await type([...answer.keys, 'Enter']);
  await type(['I code demos.', 'Enter', 'Enter']);
  await waitFor(() => rowHas(18, 'Enter your alias initials'), 'the essay, then the initials');
  await type(['AB', 'Enter']);
  const report = path.join(reportsDir, 'AB-code.app');
  await waitFor(async () => fs.existsSync(report) && await highlighted(2), 'the report, and the menu back');

  const today = new Date();
  const date = [today.getFullYear(), today.getMonth() + 1, today.getDate()]
    .map((n) => String(n).padStart(2, '0')).join('-');
  const dosKeys = '\0P\r' + answers.map((a) => `${a.read}\r`).join('') + 'I code demos.\r\rAB\r\x1b';
  const expected = spawnSync(expectedReportTool, [date], { input: Buffer.from(dosKeys, 'latin1') });
  assert.equal(expected.status, 0, expected.stderr.toString());
  assert.ok(expected.stdout.includes(Buffer.from('Ren\x82e Bell', 'latin1')), 'é as byte 130');
  assert.deepEqual(fs.readFileSync(report), expected.stdout);
});

test('when darerod ends, the page says so on the line under the terminal and connects again', async () => {
  const line = () => page.$eval('#status', (e) => (e.hidden ? null : e.textContent.replace(/\s+/g, ' ').trim()));
  assert.equal(await line(), null, 'no line while connected');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await line()) !== null, 'Esc on the menu: the closing, then the end');
  assert.equal(await line(), 'The connection has ended. Connect again');
  await page.click('#reconnect');
  await waitFor(() => highlighted(1), 'a fresh darerod, its menu on entry 1');
  assert.equal(await line(), null, 'the line gone again');
});

test('closing the page hangs up: its darerod ends', async (t) => {
  const callers = darerodsUnderServer();
  assert.equal(callers.length, 1, 'one darerod for the one page');
  await page.close();
  const closed = Date.now();
  while (darerodsUnderServer().includes(callers[0])) {
    assert.ok(Date.now() - closed < HANG_UP_MS, `darerod still runs ${HANG_UP_MS} ms after the page closed`);
    await new Promise((r) => setTimeout(r, 5));
  }
  t.diagnostic(`darerod ended ${Date.now() - closed} ms after the page closed`);
});
