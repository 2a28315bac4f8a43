// The page in a real browser: headless Chromium, driven by puppeteer-core, on the page and
// the darerod --websocket service that web/serve starts, as `./dev serve --web` does. The
// menu read from xterm.js's buffer and from the pixels on the screen (at several pixel
// ratios, with and without WebGL) against the virtual device's cells; the face moving; a whole
// application typed on the page's keyboard, and another applied by touch alone on a phone's
// screen, each report against the virtual device's; a paste of 200 kB sent whole in several
// messages, and a message too big made by hand refused; the terminal fitted to phones' and
// desktops' windows; the words before a connection, when none can be made, when it ends, and
// with JavaScript off; a closed page hanging up its darerod.
//   DAREROD_PROGRAM            the darerod binary to serve
//   DAREROD_EXPECTED_REPORT    web_expected_report, the virtual device's report for given keys
//   DAREROD_EXPECTED_MENU      web_expected_menu, the virtual device's menu, cell by cell
//   CHROMIUM                   the browser (default /usr/bin/chromium)
//   DAREROD_WEB_SCREENSHOT     where the picture of the page with the menu goes (optional)
//   DAREROD_PHONE_SCREENSHOT   where the picture of the page on a phone goes (optional)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import zlib from 'node:zlib';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(repo, 'web/package.json'));
const puppeteer = require('puppeteer-core');

const program = process.env.DAREROD_PROGRAM;
const expectedReportTool = process.env.DAREROD_EXPECTED_REPORT;
const expectedMenuTool = process.env.DAREROD_EXPECTED_MENU;
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const screenshot = process.env.DAREROD_WEB_SCREENSHOT;
const phoneScreenshot = process.env.DAREROD_PHONE_SCREENSHOT;

const WAIT_MS = 20000;      // the most one step may take on a loaded machine
const HANG_UP_MS = 1000;    // closing the page ends darerod within this (it takes well under 100 ms)
const DESKTOP = { width: 800, height: 520 };
const PHONE = { width: 390, height: 844, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const ANSI_RED = 1;         // xterm.js palette index of the VGA's colour 4, the highlight
const ANSI_BLACK = 0;
const COLOUR_TOLERANCE = 24;  // per channel; the nearest two VGA colours differ by 85

// The VGA's sixteen colours, by the console's colour number.
const VGA = [
  '000000', '0000AA', '00AA00', '00AAAA', 'AA0000', 'AA00AA', 'AA5500', 'AAAAAA',
  '555555', '5555FF', '55FF55', '55FFFF', 'FF5555', 'FF55FF', 'FFFF55', 'FFFFFF',
].map((hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)));

let server;       // web/serve, in its own process group
let browser;      // the browser most tests share: WebGL by SwiftShader, pixel ratio as emulated
let page;         // the desktop page the menu and keyboard tests share
let reportsDir;   // web/serve's current directory: where darerod writes the reports
let address;      // the page's address
const browsers = [];  // every browser started, closed at the end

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

// ---- The browser ----

async function launch(extraArgs = []) {
  const b = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    defaultViewport: null,
    // SwiftShader gives WebGL2 without a GPU, so the page draws with the renderer a
    // visitor's browser uses. No sandbox only as root, where Chromium refuses one.
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      '--use-angle=swiftshader', '--enable-unsafe-swiftshader', ...extraArgs],
  });
  browsers.push(b);
  return b;
}

async function openPage(b, viewport) {
  const p = await b.newPage();
  if (viewport) await p.setViewport(viewport);
  await p.goto(address);
  return p;
}

// Runs `fn(terminal, ...args)` in the page, with the page module's xterm.js terminal.
function inTerminal(p, fn, ...args) {
  return p.evaluate(async (source, args) => {
    const { terminal } = await import('./darerod.js');
    return new Function('terminal', 'args', `return (${source})(terminal, ...args);`)(terminal, args);
  }, fn.toString(), args);
}

// What draws the page's terminal, once the page has chosen.
function rendererOf(p) {
  return p.evaluate(async () => {
    const page = await import('./darerod.js');
    await page.rendererChosen;
    return page.renderer;
  });
}

// Row y (1-25) of the terminal: its text, and each cell's glyph and colours.
function row(p, y) {
  return inTerminal(p, (terminal, y) => {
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

async function waitFor(p, check, why) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) {
      const screen = [];
      for (let y = 1; y <= 25; ++y) screen.push((await row(p, y)).text);
      assert.fail(`${why}: not shown within ${WAIT_MS} ms\n${screen.join('\n')}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

const rowHas = async (p, y, text) => (await row(p, y)).text.includes(text);
const cursorRow = (p) => inTerminal(p, (terminal) => terminal.buffer.active.cursorY + 1);
const statusLine = (p) => p.$eval('#status', (e) => (e.hidden ? null : e.innerText.replace(/\s+/g, ' ').trim()));
const boxOf = (p, selector) => p.$eval(selector, (e) => {
  const r = e.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
});

// The menu's entries, on the rows the program writes them, each with its label's cells.
const ENTRIES = [
  /* entry  row  label */
  { entry: 1, y: 11, label: ' Apply (Artist)  ' },
  { entry: 2, y: 13, label: ' Apply (Coder)   ' },
  { entry: 3, y: 15, label: ' Apply (Courier) ' },
  { entry: 4, y: 17, label: ' EXiT DaRErod    ' },
];

async function highlighted(p, entry) {
  const { y, label } = ENTRIES[entry - 1];
  const { text, cells } = await row(p, y);
  const at = text.indexOf(label);
  return at >= 0 && cells.slice(at, at + label.length)
    .every((c) => c.bg === ANSI_RED && c.fg === ANSI_BLACK);
}

// ---- The report ----

// The report darerod wrote for these initials, against the virtual device's for the same keys
// as the program reads them (Down is 0 80, Enter 13, Backspace 8, Esc 27).
function assertReport(initials, dosKeys) {
  const today = new Date();
  const date = [today.getFullYear(), today.getMonth() + 1, today.getDate()]
    .map((n) => String(n).padStart(2, '0')).join('-');
  const expected = spawnSync(expectedReportTool, [date], { input: Buffer.from(`${dosKeys}\x1b`, 'latin1') });
  assert.equal(expected.status, 0, expected.stderr.toString());
  assert.ok(expected.stdout.includes(Buffer.from('Ren\x82e Bell', 'latin1')), 'é as byte 130');
  assert.deepEqual(fs.readFileSync(path.join(reportsDir, `${initials}-code.app`)), expected.stdout);
}

// Each answer of the coder form as typed on the page and as the program reads it: é is UTF-8
// on the page and code page 437's 130 in the report; Backspace takes back a wrong letter.
const ANSWERS = [
  /* typed on the page                       read by the program */
  { keys: ['Zorrx', 'Backspace', 'o'], read: 'Zorrx\bo' },
  { keys: ['Ren', { composed: ['e', 'é'] }, 'e Bell'], read: 'Ren\x82e Bell' },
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

// ---- The picture ----

// The pixels of a PNG (8-bit RGB or RGBA, not interlaced, as Chromium writes its screenshots):
// { width, height, at(x, y) -> [r, g, b] }.
function decodePng(png) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.ok(body[8] === 8 && (body[9] === 2 || body[9] === 6) && body[12] === 0, 'an 8-bit RGB(A) PNG');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? pixels[y * stride + i - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? pixels[(y - 1) * stride + i - channels] : 0;
      const paeth = () => {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      };
      const predictor = [0, a, b, (a + b) >> 1, filter === 4 ? paeth() : 0][filter];
      pixels[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  const at = (x, y) => {
    const i = Math.floor(y) * stride + Math.floor(x) * channels;
    return [pixels[i], pixels[i + 1], pixels[i + 2]];
  };
  return { width, height, at };
}

const sameColour = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= COLOUR_TOLERANCE);
const between = (c, a, b) => c.every((v, i) =>
  v >= Math.min(a[i], b[i]) - COLOUR_TOLERANCE && v <= Math.max(a[i], b[i]) + COLOUR_TOLERANCE);
const hex = (c) => c.map((v) => v.toString(16).padStart(2, '0')).join('');

// Where in a cell (fractions of its width and height) its colours are sampled, by code page 437
// glyph, and which colour each point must show. Text glyphs are left out: where their strokes
// fall is the font's.
const SAMPLES = new Map([
  /* glyph   [x, y, colour] */
  [0,   [[0.5, 0.5, 'bg']]],                       // blank
  [32,  [[0.5, 0.5, 'bg']]],                       // space
  [255, [[0.5, 0.5, 'bg']]],                       // blank
  [219, [[0.5, 0.5, 'fg']]],                       // full block
  [220, [[0.5, 0.25, 'bg'], [0.5, 0.75, 'fg']]],   // lower half block
  [223, [[0.5, 0.25, 'fg'], [0.5, 0.75, 'bg']]],   // upper half block
  [221, [[0.25, 0.5, 'fg'], [0.75, 0.5, 'bg']]],   // left half block
  [222, [[0.25, 0.5, 'bg'], [0.75, 0.5, 'fg']]],   // right half block
  [176, [[0.5, 0.5, 'mix']]],                      // the shades: the one, the other, or between
  [177, [[0.5, 0.5, 'mix']]],
  [178, [[0.5, 0.5, 'mix']]],
]);

// The menu's cells from the virtual device: { glyph, fg, bg, fixed } row by row.
function expectedMenu() {
  const run = spawnSync(expectedMenuTool, [], { maxBuffer: 1 << 24 });
  assert.equal(run.status, 0, run.stderr.toString());
  return JSON.parse(run.stdout).cells.map(([glyph, attr, fixed]) =>
    ({ glyph, fg: VGA[attr & 15], bg: VGA[(attr >> 4) & 7], fixed: fixed === 1 }));
}

// The page's menu on the screen against the virtual device's, cell by cell: every fixed cell's
// sample points in their colours, and no seam inside a run of full blocks of one colour along
// a row. Returns the number of cells compared.
async function assertMenuPicture(p, expected) {
  await waitFor(p, () => highlighted(p, 1), 'the menu');
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const box = await boxOf(p, '.xterm-screen');
  const png = decodePng(Buffer.from(await p.screenshot({ type: 'png' })));
  const scale = png.width / (await p.evaluate(() => window.innerWidth));
  const cellWidth = ((box.right - box.left) / 80) * scale;
  const cellHeight = ((box.bottom - box.top) / 25) * scale;
  const pixel = (x, y, fx, fy) => png.at(box.left * scale + (x + fx) * cellWidth, box.top * scale + (y + fy) * cellHeight);
  const wrong = [];
  let compared = 0;
  expected.forEach(({ glyph, fg, bg, fixed }, i) => {
    const [x, y] = [i % 80, Math.floor(i / 80)];
    if (!fixed || !SAMPLES.has(glyph)) return;
    ++compared;
    for (const [fx, fy, want] of SAMPLES.get(glyph)) {
      const seen = pixel(x, y, fx, fy);
      const ok = want === 'mix' ? between(seen, fg, bg) : sameColour(seen, want === 'fg' ? fg : bg);
      if (!ok) wrong.push(`(${x + 1},${y + 1}) glyph ${glyph} at ${fx},${fy}: ${hex(seen)}, not ${want} ${hex(fg)}/${hex(bg)}`);
    }
  });
  // Seams: along each row's middle, every pixel from the first full block's centre to the
  // last one's of a run of at least two of one colour.
  let runs = 0;
  for (let y = 0; y < 25; ++y) {
    for (let x = 0; x < 80;) {
      const start = expected[y * 80 + x];
      let end = x;
      while (end + 1 < 80 && expected[y * 80 + end + 1].glyph === 219 && start.glyph === 219 &&
             expected[y * 80 + end + 1].fixed && start.fixed && sameColour(expected[y * 80 + end + 1].fg, start.fg)) ++end;
      if (end > x) {
        ++runs;
        const from = Math.ceil(box.left * scale + (x + 0.5) * cellWidth);
        const to = Math.floor(box.left * scale + (end + 0.5) * cellWidth);
        for (let px = from; px <= to; ++px) {
          const seen = png.at(px, box.top * scale + (y + 0.5) * cellHeight);
          if (!sameColour(seen, start.fg)) {
            wrong.push(`a seam in row ${y + 1}, columns ${x + 1}-${end + 1}, at pixel ${px}: ${hex(seen)}`);
            break;
          }
        }
      }
      x = end + 1;
    }
  }
  assert.ok(runs > 20, `the menu has runs of full blocks to look along (${runs})`);
  assert.deepEqual(wrong.slice(0, 12), [], `${wrong.length} wrong sample points`);
  return compared;
}

// ---- The run ----

before(async () => {
  assert.ok(program && expectedReportTool && expectedMenuTool,
    'DAREROD_PROGRAM, DAREROD_EXPECTED_REPORT and DAREROD_EXPECTED_MENU are set');
  address = await startServer(await freePort());
  browser = await launch();
  page = await openPage(browser, DESKTOP);
});

after(async () => {
  for (const b of browsers) await b.close();
  if (server && server.exitCode === null) {
    const ended = new Promise((resolve) => server.on('exit', resolve));
    process.kill(-server.pid, 'SIGTERM');
    await ended;
  }
  if (reportsDir) fs.rmSync(reportsDir, { recursive: true, force: true });
});

test('the page shows the menu, entry 1 highlighted, drawn by the WebGL renderer', async () => {
  await waitFor(page, () => highlighted(page, 1), 'entry 1 highlighted');
  for (const { entry, y, label } of ENTRIES) {
    assert.ok(await rowHas(page, y, label.trim()), `entry ${entry} on row ${y}`);
    assert.equal(await highlighted(page, entry), entry === 1, `entry ${entry} highlighted or not`);
  }
  assert.equal(await rendererOf(page), 'webgl');
  if (screenshot) await page.screenshot({ path: screenshot });
});

test('the face moves: the smoke cells change from one read to the next, 250 ms apart', async () => {
  // Columns 41-49 of rows 9-16, where the smoke rises while the mouth draws on the cigarette.
  const smoke = async () => {
    const cells = [];
    for (let y = 9; y <= 16; ++y) cells.push(...(await row(page, y)).cells.slice(40, 49));
    return cells;
  };
  const puffs = (cells) => cells.some((c) => ['░', '▒', '▓'].includes(c.chars));
  // The mouth rests now and then, with no smoke: first a frame with a puff.
  await waitFor(page, async () => puffs(await smoke()), 'a puff of smoke');
  const first = await smoke();
  await new Promise((r) => setTimeout(r, 250));
  assert.notDeepEqual(await smoke(), first);
});

// The pictures at each pixel ratio and renderer. A device's own ratio (the browser started with
// it) reports its device pixels as it draws, and the page draws with WebGL; a ratio emulated by
// the DevTools protocol reports CSS pixels in a ResizeObserver's device-pixel box, and the page
// turns to the DOM renderer, as it does without WebGL.
const deviceRatio = (ratio) => [`--force-device-scale-factor=${ratio}`];
const emulatedRatio = (ratio) => ({ ...DESKTOP, deviceScaleFactor: ratio });
const NO_WEBGL = ['--disable-3d-apis'];
const PICTURES = [
  /* why                            browser's args           viewport                     renderer */
  { why: 'ratio 1, WebGL',          args: [],                viewport: DESKTOP,           renderer: 'webgl' },
  { why: 'a device at 1.25, WebGL', args: deviceRatio(1.25), viewport: null,              renderer: 'webgl' },
  { why: 'a device at 1.5, WebGL',  args: deviceRatio(1.5),  viewport: null,              renderer: 'webgl' },
  { why: 'a device at 2, WebGL',    args: deviceRatio(2),    viewport: null,              renderer: 'webgl' },
  { why: 'a device at 3, WebGL',    args: deviceRatio(3),    viewport: null,              renderer: 'webgl' },
  { why: 'emulated 2: DOM',         args: [],                viewport: emulatedRatio(2),  renderer: 'dom' },
  { why: 'a phone at 3: DOM',       args: [],                viewport: PHONE,             renderer: 'dom' },
  { why: 'no WebGL at 1',           args: NO_WEBGL,          viewport: DESKTOP,           renderer: 'dom' },
  { why: 'no WebGL, emulated 1.5',  args: NO_WEBGL,          viewport: emulatedRatio(1.5), renderer: 'dom' },
];

describe('the menu on the screen is cell for cell the virtual device\'s', () => {
  let expected;
  before(() => { expected = expectedMenu(); });
  for (const c of PICTURES) {
    test(c.why, async (t) => {
      const b = c.args.length === 0 ? browser : await launch([...c.args, '--window-size=800,600']);
      const p = await openPage(b, c.viewport);
      try {
        assert.equal(await rendererOf(p), c.renderer);
        t.diagnostic(`${await assertMenuPicture(p, expected)} cells compared`);
      } finally {
        await p.close();
      }
    });
  }
});

// The box-drawing glyphs of code page 437 (bytes 179-218) by their arms from the cell's middle,
// [up, right, down, left]: 0 none, 1 a single line, 2 a double one. The half blocks by their
// lit half.
const BOX_GLYPHS = '│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌';
const FRAME = new Map([
  /* glyph   up right down left */
  ['│', [1, 0, 1, 0]], ['┤', [1, 0, 1, 1]], ['╡', [1, 0, 1, 2]], ['╢', [2, 0, 2, 1]],
  ['╖', [0, 0, 2, 1]], ['╕', [0, 0, 1, 2]], ['╣', [2, 0, 2, 2]], ['║', [2, 0, 2, 0]],
  ['╗', [0, 0, 2, 2]], ['╝', [2, 0, 0, 2]], ['╜', [2, 0, 0, 1]], ['╛', [1, 0, 0, 2]],
  ['┐', [0, 0, 1, 1]], ['└', [1, 1, 0, 0]], ['┴', [1, 1, 0, 1]], ['┬', [0, 1, 1, 1]],
  ['├', [1, 1, 1, 0]], ['─', [0, 1, 0, 1]], ['┼', [1, 1, 1, 1]], ['╞', [1, 2, 1, 0]],
  ['╟', [2, 1, 2, 0]], ['╚', [2, 2, 0, 0]], ['╔', [0, 2, 2, 0]], ['╩', [2, 2, 0, 2]],
  ['╦', [0, 2, 2, 2]], ['╠', [2, 2, 2, 0]], ['═', [0, 2, 0, 2]], ['╬', [2, 2, 2, 2]],
  ['╧', [1, 2, 0, 2]], ['╨', [2, 1, 0, 1]], ['╤', [0, 2, 1, 2]], ['╥', [0, 1, 2, 1]],
  ['╙', [2, 1, 0, 0]], ['╘', [1, 2, 0, 0]], ['╒', [0, 2, 1, 0]], ['╓', [0, 1, 2, 0]],
  ['╫', [2, 1, 2, 1]], ['╪', [1, 2, 1, 2]], ['┘', [1, 0, 0, 1]], ['┌', [0, 1, 1, 0]],
].map(([glyph, arms]) => [179 + BOX_GLYPHS.indexOf(glyph), arms]));
// Every box-drawing glyph, each joined to its neighbours, in white on blue: written to the
// screen of an ended session, where the program draws nothing more.
const BOX_SAMPLE = [
  '╔═╦═╗ ┌─┬─┐ ╒═╤═╕ ╓─╥─╖',
  '║ ║ ║ │ │ │ │ │ │ ║ ║ ║',
  '╠═╬═╣ ├─┼─┤ ╞═╪═╡ ╟─╫─╢',
  '║ ║ ║ │ │ │ │ │ │ ║ ║ ║',
  '╚═╩═╝ └─┴─┘ ╘═╧═╛ ╙─╨─╜',
];
const SAMPLE_AT = { x: 10, y: 10 };  // its top left cell, 0-based

function boxSampleCells() {
  const cells = Array.from({ length: 2000 }, () => ({ glyph: 32, fg: VGA[7], bg: VGA[0], fixed: true }));
  BOX_SAMPLE.forEach((line, dy) => [...line].forEach((c, dx) => {
    cells[(SAMPLE_AT.y + dy) * 80 + SAMPLE_AT.x + dx] =
      { glyph: c === ' ' ? 32 : 179 + BOX_GLYPHS.indexOf(c), fg: VGA[15], bg: VGA[1], fixed: true };
  }));
  return cells;
}

const HALVES = new Map([[223, 'first'], [220, 'second'], [221, 'first'], [222, 'second']]);
const UPRIGHT_HALVES = new Set([223, 220]);  // ▀ ▄ split the cell's height; ▌ ▐ its width

// Where the page's cells are: the renderer, the cell edges in device pixels from the
// terminal's origin, the origin in CSS pixels, and the pixel ratio.
const cellGrid = (p) => p.evaluate(async () => (await import('./darerod.js')).cellGrid());

// Gives the terminal a room `height` CSS pixels high, as a window of that height would.
async function setRoomHeight(p, height) {
  await p.evaluate((height) => {
    document.querySelector('main').style.flex = `0 0 ${height}px`;
    window.dispatchEvent(new Event('resize'));
    return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  }, height);
}

// The menu's frame and half blocks on the screen's device pixels: the terminal's origin on a
// pixel; each frame line lit without a break along its cell and across every join into the
// next cell, single or double as the glyph, meeting its neighbour's line at the same pixels;
// each half block's pixels across its split the one colour or the other, never a blend,
// changing once, at the middle. Returns the number of cells checked.
async function assertGlyphPixels(p, expected) {
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const { columns, rows, left, top, ratio } = await cellGrid(p);
  const origin = [left * ratio, top * ratio];
  assert.ok(origin.every((v) => Math.abs(v - Math.round(v)) < 0.02), `the terminal's origin on a device pixel: ${origin}`);
  const png = decodePng(Buffer.from(await p.screenshot({ type: 'png' })));
  assert.equal(png.width, Math.round((await p.evaluate(() => window.innerWidth)) * ratio), 'the screenshot in device pixels');
  const [ox, oy] = origin.map(Math.round);
  const at = (px, py) => png.at(ox + px, oy + py);
  const wrong = [];
  let checked = 0;
  const cell = (x, y) => (x < 80 && y < 25 ? expected[y * 80 + x] : undefined);
  const arms = (x, y) => (cell(x, y)?.fixed ? FRAME.get(cell(x, y).glyph) : undefined);
  // The lit pixels across a cell at a fraction of the way along it: the columns of a pixel row
  // (across = 'x') or the rows of a pixel column, as absolute offsets from the origin.
  const lit = (x, y, across, fraction) => {
    const [from, to] = across === 'x' ? [columns[x], columns[x + 1]] : [rows[y], rows[y + 1]];
    const along = across === 'x' ? rows[y] + Math.floor(fraction * (rows[y + 1] - rows[y]))
      : columns[x] + Math.floor(fraction * (columns[x + 1] - columns[x]));
    const found = [];
    for (let i = from; i < to; ++i) {
      const seen = across === 'x' ? at(i, along) : at(along, i);
      if (sameColour(seen, cell(x, y).fg)) found.push(i);
    }
    return { along, found };
  };
  const runs = (list) => list.filter((v, i) => i === 0 || list[i - 1] !== v - 1).length;
  // A line from (x, y) at fraction `from` of its cell to (x2, y2) at fraction `to` of that one:
  // the same pixels lit across at both ends, as many lines as `kind`, and lit all the way.
  const line = (why, [x, y, from], [x2, y2, to], across, kind) => {
    const a = lit(x, y, across, from);
    const b = lit(x2, y2, across, to);
    if (runs(a.found) !== kind || a.found.join() !== b.found.join()) {
      wrong.push(`${why} at (${x + 1},${y + 1})-(${x2 + 1},${y2 + 1}): lit ${a.found} and ${b.found}`);
      return;
    }
    // The frame is shaded: each pixel in the colour of the cell it is in.
    const edge = across === 'x' ? rows[y2] : columns[x2];
    for (const i of a.found) {
      for (let j = a.along; j <= b.along; ++j) {
        const seen = across === 'x' ? at(i, j) : at(j, i);
        if (!sameColour(seen, (j < edge ? cell(x, y) : cell(x2, y2)).fg)) {
          wrong.push(`${why} at (${x + 1},${y + 1})-(${x2 + 1},${y2 + 1}): a break at pixel ${i},${j}: ${hex(seen)}`);
          return;
        }
      }
    }
  };
  for (let y = 0; y < 25; ++y) {
    for (let x = 0; x < 80; ++x) {
      const here = arms(x, y);
      if (here !== undefined) {
        ++checked;
        const [up, right, down, left] = here;
        // Along the cell, unless double lines meet double lines there (╬ ╦ ╠: corners, no line through).
        if (up && down && !(up === 2 && (left === 2 || right === 2)))
          line('a vertical line along its cell', [x, y, 1 / 8], [x, y, 7 / 8], 'x', up);
        if (left && right && !(left === 2 && (up === 2 || down === 2)))
          line('a horizontal line along its cell', [x, y, 1 / 8], [x, y, 7 / 8], 'y', left);
        if (down && arms(x, y + 1)?.[0]) line('a vertical join', [x, y, 7 / 8], [x, y + 1, 1 / 8], 'x', down);
        if (right && arms(x + 1, y)?.[3]) line('a horizontal join', [x, y, 7 / 8], [x + 1, y, 1 / 8], 'y', right);
      }
      const { glyph, fg, bg, fixed } = cell(x, y);
      if (!fixed || !HALVES.has(glyph) || sameColour(fg, bg)) continue;
      ++checked;
      // Across the split, in the middle of the cell's other way: first one colour, then the other.
      const upright = UPRIGHT_HALVES.has(glyph);
      const [from, to] = upright ? [rows[y], rows[y + 1]] : [columns[x], columns[x + 1]];
      const middle = upright ? Math.floor((columns[x] + columns[x + 1]) / 2) : Math.floor((rows[y] + rows[y + 1]) / 2);
      const seen = [];
      for (let i = from; i < to; ++i) seen.push(upright ? at(middle, i) : at(i, middle));
      const [first, second] = HALVES.get(glyph) === 'first' ? [fg, bg] : [bg, fg];
      const split = seen.findIndex((c) => !sameColour(c, first));
      const whole = split > 0 && seen.slice(split).every((c) => sameColour(c, second)) &&
        Math.abs(split - seen.length / 2) <= 0.5;
      if (!whole)
        wrong.push(`half block ${glyph} at (${x + 1},${y + 1}), ${seen.length} pixels: ${seen.map(hex).join(' ')}`);
    }
  }
  assert.deepEqual(wrong.slice(0, 12), [], `${wrong.length} wrong`);
  return checked;
}

// The frame and the half blocks at an odd and an even cell height, in each renderer, at the
// ratios a device has (the browser started with it; Chromium's emulated ratios are not drawn
// at the device's pixels). The room's height picks the cell height. Chromium's font heights
// are whole CSS pixels, so at ratio 2 every cell height is even.
const BOTH = ['odd', 'even'];
const GLYPH_PIXELS = [
  /* why             browser's args                       renderer  cell heights  every box glyph */
  { why: 'WebGL at 1',   args: [],                                 renderer: 'webgl', heights: BOTH, sample: true },
  { why: 'WebGL at 1.5', args: deviceRatio(1.5),                   renderer: 'webgl', heights: BOTH },
  { why: 'WebGL at 2',   args: deviceRatio(2),                     renderer: 'webgl', heights: ['even'] },
  { why: 'WebGL at 3',   args: deviceRatio(3),                     renderer: 'webgl', heights: BOTH },
  { why: 'DOM at 1',     args: NO_WEBGL,                           renderer: 'dom',   heights: BOTH },
  { why: 'DOM at 1.5',   args: [...NO_WEBGL, ...deviceRatio(1.5)], renderer: 'dom',   heights: BOTH, sample: true },
  { why: 'DOM at 2',     args: [...NO_WEBGL, ...deviceRatio(2)],   renderer: 'dom',   heights: ['even'] },
  { why: 'DOM at 3',     args: [...NO_WEBGL, ...deviceRatio(3)],   renderer: 'dom',   heights: BOTH },
];

describe('frame lines join and half blocks split on whole device pixels', () => {
  let expected;
  before(() => { expected = expectedMenu(); });
  for (const c of GLYPH_PIXELS) {
    test(c.why, async (t) => {
      const b = c.args.length === 0 ? browser : await launch([...c.args, '--window-size=800,600']);
      const p = await openPage(b, c.args.length === 0 ? DESKTOP : null);
      try {
        assert.equal(await rendererOf(p), c.renderer);
        const seen = new Set();
        for (let height = 200; height <= 450 && seen.size < c.heights.length; height += 3) {
          await setRoomHeight(p, height);
          const { rows } = await cellGrid(p);
          const parity = (rows[1] - rows[0]) % 2 ? 'odd' : 'even';
          if (seen.has(parity)) continue;
          seen.add(parity);
          await waitFor(p, () => highlighted(p, 1), 'the menu');
          t.diagnostic(`${parity} cell height ${rows[1] - rows[0]}: ${await assertGlyphPixels(p, expected)} cells checked`);
        }
        assert.deepEqual([...seen].sort(), [...c.heights].sort(), 'the cell heights');
        if (!c.sample) return;
        // Every box-drawing glyph, on the last screen of an ended session, in cells large enough
        // that a double line's three pixels leave room to look past them.
        await setRoomHeight(p, 450);
        await p.keyboard.press('Escape');
        await waitFor(p, async () => (await statusLine(p)) !== null, 'Esc on the menu: the end');
        await inTerminal(p, (terminal, lines, at) => new Promise((resolve) => {
          const moves = lines.map((line, dy) => `\x1b[${at.y + dy + 1};${at.x + 1}H${line}`).join('');
          terminal.write(`\x1b[0m\x1b[2J\x1b[97;44m${moves}\x1b[0m\x1b[?25l`, resolve);
        }), BOX_SAMPLE, SAMPLE_AT);
        t.diagnostic(`every box-drawing glyph: ${await assertGlyphPixels(p, boxSampleCells())} cells checked`);
      } finally {
        await p.close();
      }
    });
  }
});

// Phones upright and on their side, and a desktop's window: the whole terminal inside the
// window, as large as the room allows in one direction; the key bar on touch screens only,
// inside the window and clear of the terminal.
const WINDOWS = [
  /* why                         viewport                                       touch */
  { why: 'a phone, 390 x 844',   viewport: PHONE,                                touch: true },
  { why: 'a phone, 360 x 800',   viewport: { ...PHONE, width: 360, height: 800 }, touch: true },
  { why: 'a phone on its side',  viewport: { ...PHONE, width: 844, height: 390 }, touch: true },
  { why: 'a small phone, 320 x 568', viewport: { ...PHONE, width: 320, height: 568, deviceScaleFactor: 2 }, touch: true },
  { why: 'a narrow phone, 280 x 653', viewport: { ...PHONE, width: 280, height: 653 }, touch: true },
  { why: 'a small phone on its side', viewport: { ...PHONE, width: 568, height: 320, deviceScaleFactor: 2 }, touch: true },
  { why: 'on its side, keyboard up, 653 x 280', viewport: { ...PHONE, width: 653, height: 280 }, touch: true },
  { why: 'on its side, keyboard up, 844 x 250', viewport: { ...PHONE, width: 844, height: 250 }, touch: true },
  { why: 'a tablet upright',     viewport: { ...PHONE, width: 768, height: 1024, deviceScaleFactor: 2 }, touch: true },
  { why: 'a tablet on its side', viewport: { ...PHONE, width: 1024, height: 768, deviceScaleFactor: 2 }, touch: true },
  { why: 'a large window',       viewport: { width: 1280, height: 800 },         touch: false },
  { why: 'a small window',       viewport: { width: 500, height: 300 },          touch: false },
];

test('the terminal fits every window whole, and touch screens get the key bar', async (t) => {
  for (const touch of [true, false]) {
    const p = await openPage(browser, null);
    try {
      for (const { why, viewport } of WINDOWS.filter((w) => w.touch === touch)) {
        await p.setViewport(viewport);  // a resize or a rotation of the one page
        await waitFor(p, () => highlighted(p, 1), `${why}: the menu`);
        const view = { width: viewport.width, height: viewport.height };
        const inside = (b) => b.left >= 0 && b.top >= 0 && b.right <= view.width && b.bottom <= view.height;
        // The terminal whole inside the window, as large as the room the key bar and the line
        // under it leave, in one direction: cells are whole device pixels high, and a font's
        // height whole CSS pixels, which at ratio 3 leaves up to an eighth of a cell unused.
        const filled = (b, room) => Math.max((b.right - b.left) / (room.right - room.left),
          (b.bottom - b.top) / (room.bottom - room.top));
        await waitFor(p, async () => {
          const b = await boxOf(p, '.xterm-screen');
          return inside(b) && filled(b, await boxOf(p, '#stage')) > 0.85;
        }, `${why}: the terminal fitted to ${JSON.stringify(view)}`);
        const terminal = await boxOf(p, '.xterm-screen');
        const scrolls = await p.evaluate(() => document.scrollingElement.scrollWidth > innerWidth ||
          document.scrollingElement.scrollHeight > innerHeight);
        assert.equal(scrolls, false, `${why}: nothing to scroll`);
        const keys = await p.$$eval('#keys button, #keys input', (list) => list.map((e) => {
          const r = e.getBoundingClientRect();
          return { name: e.getAttribute('aria-label'), shown: r.width > 0 && r.height > 0,
            box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } };
        }));
        assert.deepEqual(keys.map((k) => k.name),
          ['Up', 'Down', 'Enter', 'Esc', 'Backspace', 'Keyboard', 'Type into the field']);
        for (const k of keys) {
          assert.equal(k.shown, touch, `${why}: ${k.name} shown or not`);
          if (!touch) continue;
          assert.ok(inside(k.box), `${why}: ${k.name} inside the window`);
          const overlaps = k.box.left < terminal.right && k.box.right > terminal.left &&
            k.box.top < terminal.bottom && k.box.bottom > terminal.top;
          assert.equal(overlaps, false, `${why}: ${k.name} clear of the terminal`);
        }
        t.diagnostic(`${why}: terminal ${Math.round(terminal.right - terminal.left)} x ${Math.round(terminal.bottom - terminal.top)}`);
      }
    } finally {
      await p.close();
    }
  }
});

// Lets the page answer a change of its window: the stage's new room is fitted a frame later.
const settled = (p) => p.evaluate(() => new Promise((r) => {
  let frames = 3;
  const next = () => (--frames === 0 ? r() : requestAnimationFrame(next));
  requestAnimationFrame(next);
}));

// One window, one fit: a window reached by resizing another gets the font size and terminal
// box of a fresh load of it, whichever windows came before.
const TRIPS = [
  /* the window                       by way of */
  { window: { width: 1280, height: 800 }, via: [{ width: 700, height: 500 }] },
  { window: { width: 447, height: 806 }, via: [{ width: 1280, height: 800 }, { width: 300, height: 200 }] },
  { window: { width: 700, height: 500 }, via: [{ width: 701, height: 499 }] },
];

test('a window reached by resizing gets the fit of a fresh load of it', async () => {
  const fit = async (p) => {
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await settled(p);
    return { font: await inTerminal(p, (terminal) => terminal.options.fontSize), box: await boxOf(p, '.xterm-screen') };
  };
  for (const trip of TRIPS) {
    const fresh = await openPage(browser, trip.window);
    const wanted = await fit(fresh);
    await fresh.close();
    const p = await openPage(browser, trip.via[0]);
    try {
      for (const w of [...trip.via.slice(1), trip.window]) {
        await fit(p);
        await p.setViewport(w);
      }
      assert.deepEqual(await fit(p), wanted, `${JSON.stringify(trip.window)} by way of ${JSON.stringify(trip.via)}`);
    } finally {
      await p.close();
    }
  }
});

// The accessibility tree's nodes, depth first: { role, name, live, pressed }.
async function accessibleNodes(p) {
  // Engine-specific: the accessibility tree as Chromium exposes it (puppeteer over CDP).
  const root = await p.accessibility.snapshot({ interestingOnly: false });
  const nodes = [];
  const walk = (node, inLive) => {
    const live = inLive || (node.live !== undefined && node.live !== 'off');
    nodes.push({ role: node.role, name: node.name ?? '', live, pressed: node.pressed });
    for (const child of node.children ?? []) walk(child, live);
  };
  walk(root, false);
  return nodes;
}

const said = async (p) => (await accessibleNodes(p)).filter((n) => n.live && n.role === 'StaticText').map((n) => n.name);

test('in screen-reader mode the screen is read: entries, the highlight, questions and what is typed', async () => {
  const p = await openPage(browser, DESKTOP);
  try {
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    // Off at first: the tree has the terminal's input and no words of the screen.
    assert.equal((await accessibleNodes(p)).some((n) => n.name.includes('Apply (Coder)')), false, 'no words while off');
    // The switch is reached by Tab from the terminal, and pressed with Enter.
    await p.focus('.xterm-helper-textarea');
    await p.keyboard.press('Tab');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'reader', 'Tab: the switch');
    await p.keyboard.press('Enter');
    const switchNode = async () => (await accessibleNodes(p)).find((n) => n.role === 'button' && n.name === 'Screen reader');
    assert.equal((await switchNode()).pressed, true, 'the switch is on');
    await p.focus('.xterm-helper-textarea');
    // The menu's entries in the tree, and the highlighted one said.
    const screenWords = async () => (await accessibleNodes(p)).filter((n) => n.role === 'StaticText' && !n.live).map((n) => n.name);
    await waitFor(p, async () => (await said(p)).includes('Apply (Artist), selected'), 'the highlight said');
    const words = await screenWords();
    for (const { label } of ENTRIES) assert.ok(words.some((w) => w.includes(label.trim())), `${label.trim()} in the tree`);
    await p.keyboard.press('ArrowDown');
    await waitFor(p, async () => (await said(p)).includes('Apply (Coder), selected'), 'Down: the new highlight said');
    await p.keyboard.press('Enter');
    await waitFor(p, async () => (await screenWords()).includes('Handle'), 'Enter: the Coder form\'s first question in the tree');
    await waitFor(p, async () => (await said(p)).at(-1) === 'Handle', 'the first question said');
    await p.keyboard.type('Zorro');
    await waitFor(p, async () => (await said(p)).join('').endsWith('Zorro'), 'what is typed said');
    await p.keyboard.press('Backspace');
    await waitFor(p, async () => (await said(p)).at(-1) === 'o deleted', 'what is taken back said');
    await p.keyboard.press('Enter');
    await waitFor(p, async () => (await said(p)).at(-1) === 'Real name', 'Enter: the next question said');
    assert.ok((await screenWords()).includes('Handle [Zorr]'), 'the answer on the screen in the tree');
    // Esc abandons the form and Up moves on the menu: the page leaves without asking.
    await p.keyboard.press('Escape');
    await waitFor(p, async () => (await said(p)).includes('Apply (Coder), selected'), 'Esc: the menu said');
    await p.keyboard.press('ArrowUp');
    await waitFor(p, () => highlighted(p, 1), 'Up: entry 1');
    // Remembered: a reload starts in the mode; switched off, the words are gone.
    await p.reload();
    await waitFor(p, () => highlighted(p, 1), 'the menu again');
    assert.equal((await switchNode()).pressed, true, 'the switch remembered');
    await waitFor(p, async () => (await said(p)).includes('Apply (Artist), selected'), 'the menu said after the reload');
    await p.click('#reader');
    assert.equal((await switchNode()).pressed, false, 'the switch off');
    assert.equal((await accessibleNodes(p)).some((n) => n.name.includes('Apply (Coder)')), false, 'no words once off');
  } finally {
    await p.close();
  }
});

test('on a touch screen Tab goes from the terminal to the key bar', async () => {
  const p = await openPage(browser, PHONE);
  try {
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await p.focus('.xterm-helper-textarea');
    const order = [];
    for (const _ of ['Up', 'Down', 'Enter']) {
      await p.keyboard.press('Tab');
      order.push(await p.evaluate(() => document.activeElement.getAttribute('aria-label')));
    }
    assert.deepEqual(order, ['Up', 'Down', 'Enter']);
  } finally {
    await p.close();
  }
});

test('leaving a half-filled form asks first; leaving the menu does not', async () => {
  const p = await openPage(browser, DESKTOP);
  const asked = [];
  p.on('dialog', async (dialog) => {
    asked.push(dialog.type());
    await dialog.dismiss();  // stay on the page
  });
  let closed = false;
  try {
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await p.keyboard.press('ArrowDown');
    await waitFor(p, () => highlighted(p, 2), 'Down: the coder entry');
    await p.keyboard.press('Enter');
    await waitFor(p, () => rowHas(p, 6, 'Coder Application'), 'Enter: the coder form');
    await p.keyboard.type('Zorro');
    await waitFor(p, () => rowHas(p, 8, 'Zorro'), 'the answer typed');
    await p.close({ runBeforeUnload: true });
    await waitFor(p, async () => asked.length > 0, 'leaving asks');
    assert.deepEqual(asked, ['beforeunload']);
    assert.equal(p.isClosed(), false, 'the visitor stayed');
    // Esc abandons the form; the arrows move on the menu again: nothing is lost by leaving.
    await p.keyboard.press('Escape');
    await waitFor(p, () => highlighted(p, 2), 'Esc: the menu');
    await p.keyboard.press('ArrowUp');
    await waitFor(p, () => highlighted(p, 1), 'Up: entry 1');
    const gone = new Promise((resolve) => p.once('close', resolve));
    await p.close({ runBeforeUnload: true });
    await gone;
    closed = true;
    assert.deepEqual(asked, ['beforeunload'], 'no question the second time');
  } finally {
    if (!closed) await p.close();
  }
});

test("an application typed on the page's keyboard is written byte for byte as on the virtual device", async () => {
  const type = async (keys) => {
    for (const k of keys) {
      if (typeof k === 'object') await page.keyboard.type(k.composed.at(-1));
      else if (['Backspace', 'Enter', 'ArrowDown', 'Escape'].includes(k)) await page.keyboard.press(k);
      else await page.keyboard.type(k);
    }
  };
  await waitFor(page, () => highlighted(page, 1), 'the menu');
  await type(['ArrowDown']);
  await waitFor(page, () => highlighted(page, 2), 'Down: the coder entry');
  await type(['Enter']);
  await waitFor(page, () => rowHas(page, 6, 'Coder Application'), 'Enter: the coder form');
  for (const answer of ANSWERS) await type([...answer.keys, 'Enter']);
  await type(['I code demos.', 'Enter', 'Enter']);
  await waitFor(page, () => rowHas(page, 18, 'Enter your alias initials'), 'the essay, then the initials');
  await type(['AB', 'Enter']);
  await waitFor(page, async () => fs.existsSync(path.join(reportsDir, 'AB-code.app')) && await highlighted(page, 2),
    'the report, and the menu back');
  assertReport('AB', '\0P\r' + ANSWERS.map((a) => `${a.read}\r`).join('') + 'I code demos.\r\rAB\r');
});

test('on a phone, an application applied with taps on the key bar and the phone\'s keyboard', async () => {
  const p = await openPage(browser, PHONE);
  try {
    const phone = await p.createCDPSession();
    const tap = async (selector) => {
      const b = await (await p.$(selector)).boundingBox();
      await p.touchscreen.tap(b.x + b.width / 2, b.y + b.height / 2);
    };
    const key = (name) => tap(`#keys [aria-label="${name}"]`);
    // Text as a phone's keyboard sends it to the focused field: committed text, or a
    // composition (an accent on its way) that the keyboard commits at its end.
    const type = async (keys) => {
      for (const k of keys) {
        if (typeof k === 'object') {
          for (const text of k.composed)
            await phone.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
          await phone.send('Input.insertText', { text: k.composed.at(-1) });
        } else if (k === 'Backspace') {
          await key('Backspace');
        } else {
          await phone.send('Input.insertText', { text: k });
        }
      }
    };
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await key('Down');
    await waitFor(p, () => highlighted(p, 2), 'Down: the coder entry');
    await key('Enter');
    await waitFor(p, () => rowHas(p, 6, 'Coder Application'), 'Enter: the coder form');
    await key('Keyboard');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'typing', 'the phone\'s keyboard is up');
    for (const answer of ANSWERS) {
      await type(answer.keys);
      await key('Enter');
    }
    await type(['I code demos.']);
    await waitFor(p, () => rowHas(p, 9, 'I code demos.'), 'the first line of the essay');
    await key('Esc');  // ends the line, and the next is asked
    await waitFor(p, async () => (await cursorRow(p)) === 10, 'Esc: the second line of the essay');
    await key('Enter');
    await waitFor(p, () => rowHas(p, 18, 'Enter your alias initials'), 'the essay, then the initials');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'typing', 'the keys left the focus in the field');
    await type(['CD']);
    await key('Enter');
    await waitFor(p, async () => fs.existsSync(path.join(reportsDir, 'CD-code.app')) && await highlighted(p, 2),
      'the report, and the menu back');
    assertReport('CD', '\0P\r' + ANSWERS.map((a) => `${a.read}\r`).join('') + 'I code demos.\x1b\rCD\r');
    if (phoneScreenshot) await p.screenshot({ path: phoneScreenshot });
  } finally {
    await p.close();
  }
});

// A paste of 200 kB into the essay: more than the road takes in one message, so the page sends
// it in several. Each of the eight lines is 25,600 characters (the field keeps its first 35 and
// refuses the rest) and begins with its own words, so a message lost, cut short or out of order
// would show in the report; the initials come last.
test('a 200 kB paste into the essay arrives whole, in order, in several messages', async () => {
  const p = await openPage(browser, DESKTOP);
  try {
    const sent = [];
    await p.exposeFunction('noteSent', (length) => sent.push(length));
    await p.evaluate(() => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        window.noteSent(data.byteLength ?? data.length);
        return send.call(this, data);
      };
    });
    const paste = async (text) => p.evaluate((text) => {
      const clipboardData = new DataTransfer();
      clipboardData.setData('text/plain', text);
      document.querySelector('.xterm-helper-textarea')
        .dispatchEvent(new ClipboardEvent('paste', { clipboardData, bubbles: true, cancelable: true }));
    }, text);
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await p.keyboard.press('ArrowDown');
    await waitFor(p, () => highlighted(p, 2), 'Down: the coder entry');
    await p.keyboard.press('Enter');
    await waitFor(p, () => rowHas(p, 6, 'Coder Application'), 'Enter: the coder form');
    const answers = ANSWERS.slice(2).map((a) => a.read);
    await paste(['Zorro', 'Ann Bell', ...answers].map((a) => `${a}\n`).join(''));
    await waitFor(p, () => inTerminal(p, (terminal) => terminal.buffer.active.cursorX === 22 &&
      terminal.buffer.active.cursorY === 8), 'the answers pasted: the essay\'s first line');
    // Half the filler is é, two bytes in UTF-8 and one (130) as the program reads it.
    const filler = 'é-'.repeat(12800);
    const lines = Array.from({ length: 8 }, (_, i) => `Line ${i + 1} of the paste: ${filler}`.slice(0, 25600));
    const essay = lines.map((l) => `${l}\n`).join('') + 'PA\n';
    assert.ok(Buffer.byteLength(essay) > 200 * 1024 * 1.4, `${Buffer.byteLength(essay)} bytes in UTF-8`);
    sent.length = 0;
    await paste(essay);
    await waitFor(p, async () => fs.existsSync(path.join(reportsDir, 'PA-code.app')) && await highlighted(p, 2),
      'the report, and the menu back');
    assert.ok(sent.length > 1, `the paste in ${sent.length} messages`);
    assert.ok(sent.every((n) => n < 64 * 1024), `messages of ${sent.join(', ')} bytes`);
    const today = new Date();
    const date = [today.getFullYear(), today.getMonth() + 1, today.getDate()]
      .map((n) => String(n).padStart(2, '0')).join('-');
    const dosKeys = '\0P\r' + ['Zorro', 'Ann Bell', ...answers].map((a) => `${a}\r`).join('') +
      lines.map((l) => `${l.replaceAll('é', '\x82')}\r`).join('') + 'PA\r\x1b';
    const expected = spawnSync(expectedReportTool, [date], { input: Buffer.from(dosKeys, 'latin1') });
    assert.equal(expected.status, 0, expected.stderr.toString());
    const written = fs.readFileSync(path.join(reportsDir, 'PA-code.app'));
    assert.ok(written.includes(Buffer.from('Line 8 of the paste: \x82-\x82-', 'latin1')), 'the last line kept');
    assert.deepEqual(written, expected.stdout);
  } finally {
    await p.close();
  }
});

// The road keeps its limit for one message: a message of 65 kB made by hand, not by the page,
// gets the close that says it is too big, in the browser as from any client.
test('a message over 64 kB made by hand gets close 1009', async () => {
  const p = await openPage(browser, DESKTOP);
  try {
    const code = await p.evaluate(() => new Promise((resolve) => {
      const url = new URL('websocket', window.location.href);
      url.protocol = 'ws:';
      const ws = new WebSocket(url, ['binary']);
      ws.onopen = () => ws.send(new Uint8Array(65 * 1024).fill(97));
      ws.onclose = (event) => resolve(event.code);
    }));
    assert.equal(code, 1009);
  } finally {
    await p.close();
  }
});

test('the page says it connects, and when no connection can be made', async () => {
  // A server of the page's files whose WebSocket answers when the test lets it: first held,
  // then refused.
  const site = path.join(reportsDir, '.site');
  const held = [];
  const refusing = http.createServer((request, response) => {
    const name = request.url === '/' ? 'index.html' : request.url.slice(1);
    const file = path.join(site, name);
    if (!fs.existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    const type = name.endsWith('.html') ? 'text/html' : name.endsWith('.css') ? 'text/css'
      : name.endsWith('.svg') ? 'image/svg+xml' : 'text/javascript';
    response.writeHead(200, { 'Content-Type': type }).end(fs.readFileSync(file));
  });
  refusing.on('upgrade', (request, socket) => held.push(socket));
  await new Promise((resolve) => refusing.listen(0, '127.0.0.1', resolve));
  const p = await browser.newPage();
  try {
    await p.goto(`http://127.0.0.1:${refusing.address().port}/`);
    await waitFor(p, async () => held.length === 1, 'the page asks for its WebSocket');
    assert.equal(await statusLine(p), 'Connecting to the board…');
    held[0].end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n');
    await waitFor(p, async () => (await statusLine(p)) !== 'Connecting to the board…', 'the refusal');
    assert.equal(await statusLine(p), 'Could not connect to the board. Connect again');
  } finally {
    await p.close();
    for (const socket of held) socket.destroy();
    refusing.closeAllConnections?.();
    await new Promise((resolve) => refusing.close(resolve));
  }
});

test('with JavaScript off, the page says it needs it and how to connect with telnet', async () => {
  const p = await browser.newPage();
  try {
    await p.setJavaScriptEnabled(false);
    await p.goto(address);
    const text = await p.evaluate(() => document.body.innerText);
    assert.match(text, /needs JavaScript/);
    assert.match(text, /telnet client/);
    assert.doesNotMatch(text, /Connecting/, 'no promise of a connection');
  } finally {
    await p.close();
  }
});

test('when darerod ends, the page says so on the line under the terminal and connects again', async () => {
  assert.equal(await statusLine(page), null, 'no line while connected');
  await page.keyboard.press('Escape');
  await waitFor(page, async () => (await statusLine(page)) !== null, 'Esc on the menu: the closing, then the end');
  assert.equal(await statusLine(page), 'The connection has ended. Connect again');
  // The button whole inside the line and the window, here and in a narrow phone's window.
  for (const viewport of [DESKTOP, { width: 280, height: 653 }, DESKTOP]) {
    await page.setViewport(viewport);
    const [line, button] = [await boxOf(page, '#status'), await boxOf(page, '#reconnect')];
    assert.ok(button.left >= line.left && button.right <= line.right && button.top >= line.top &&
      button.bottom <= line.bottom, `the button inside the line at ${viewport.width} x ${viewport.height}`);
    assert.ok(button.left >= 0 && button.right <= viewport.width && button.bottom <= viewport.height,
      `the button inside the window at ${viewport.width} x ${viewport.height}`);
  }
  // The last screen stays, the focus with the terminal: Enter there connects nobody.
  const last = [];
  for (let y = 1; y <= 25; ++y) last.push((await row(page, y)).text);
  assert.ok(last.some((text) => text.trim() !== ''), 'the last screen shown');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'xterm-helper-textarea');
  await page.keyboard.press('Enter');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await statusLine(page), 'The connection has ended. Connect again', 'Enter: still ended');
  for (let y = 1; y <= 25; ++y) assert.equal((await row(page, y)).text, last[y - 1], `Enter: row ${y} as it was`);
  await page.click('#reconnect');
  await waitFor(page, () => highlighted(page, 1), 'a fresh darerod, its menu on entry 1');
  assert.equal(await statusLine(page), null, 'the line gone again');
});

test('closing the page hangs up: its darerod ends', async (t) => {
  // The darerod of the session that ended before may still be closing its connection.
  const settling = Date.now();
  let callers = darerodsUnderServer();
  while (callers.length > 1 && Date.now() - settling < WAIT_MS) {
    await new Promise((r) => setTimeout(r, 5));
    callers = darerodsUnderServer();
  }
  t.diagnostic(`the earlier sessions' darerods had ended ${Date.now() - settling} ms later`);
  assert.equal(callers.length, 1, 'one darerod for the one page');
  await page.close();
  const closed = Date.now();
  while (darerodsUnderServer().includes(callers[0])) {
    assert.ok(Date.now() - closed < HANG_UP_MS, `darerod still runs ${HANG_UP_MS} ms after the page closed`);
    await new Promise((r) => setTimeout(r, 5));
  }
  t.diagnostic(`darerod ended ${Date.now() - closed} ms after the page closed`);
});
