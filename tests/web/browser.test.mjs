// The page in a real browser, in each of the three engines people hold (tests/web/engines.mjs:
// Chromium, Firefox, WebKitGTK), on the page and the darerod --websocket service that
// web/serve starts, as `./dev serve --web` does. The menu read from xterm.js's buffer and from
// the pixels on the screen (at several pixel ratios, with and without WebGL, at an odd and an
// even cell height) against the virtual device's cells: blocks without seams along rows and
// columns, frame lines joined, half blocks split on a whole device pixel; the face moving; a
// whole application typed on the page's keyboard, and another applied by touch alone on a
// phone's screen, each report against the virtual device's; a paste of 200 kB sent whole in
// several messages, and a message too big made by hand refused; the terminal and the key bar
// fitted to phones', tablets' and desktops' windows, the same fit however a window was
// reached; the words before a connection, when none can be made, when it ends, and with
// JavaScript off; a closed page hanging up its darerod.
//   DAREROD_ENGINE             chromium (the default), firefox or webkit
//   DAREROD_PROGRAM            the darerod binary to serve
//   DAREROD_EXPECTED_REPORT    web_expected_report, the virtual device's report for given keys
//   DAREROD_EXPECTED_MENU      web_expected_menu, the virtual device's menu, cell by cell
//   DAREROD_WEB_SCREENSHOT     where the picture of the page with the menu goes (optional)
//   DAREROD_PHONE_SCREENSHOT   where the picture of the page on a phone goes (optional)
//   DAREROD_PICTURES           a folder for the screenshots of the menu that were wrong (optional)
// and the browsers' programs as engines.mjs reads them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { cannot, freePort, sleep, startEngine } from './engines.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const engineName = process.env.DAREROD_ENGINE || 'chromium';
const program = process.env.DAREROD_PROGRAM;
const expectedReportTool = process.env.DAREROD_EXPECTED_REPORT;
const expectedMenuTool = process.env.DAREROD_EXPECTED_MENU;
const screenshot = process.env.DAREROD_WEB_SCREENSHOT;
const phoneScreenshot = process.env.DAREROD_PHONE_SCREENSHOT;
const picturesDir = process.env.DAREROD_PICTURES;

const WAIT_MS = 20000;      // the most one step may take on a loaded machine
const HANG_UP_MS = 1000;    // closing the page ends darerod within this (it takes well under 100 ms)
const DESKTOP = { width: 800, height: 520 };
const PHONE = { width: 390, height: 844 };
const PHONE_RATIO = 3;
const ANSI_RED = 1;         // xterm.js palette index of the VGA's colour 4, the highlight
const ANSI_BLACK = 0;
const COLOUR_TOLERANCE = 24;  // per channel; the nearest two VGA colours differ by 85
const WHOLE = 0.02;         // how far from a whole device pixel an edge may be: rounding only

// The VGA's sixteen colours, by the console's colour number.
const VGA = [
  '000000', '0000AA', '00AA00', '00AAAA', 'AA0000', 'AA00AA', 'AA5500', 'AAAAAA',
  '555555', '5555FF', '55FF55', '55FFFF', 'FF5555', 'FF55FF', 'FFFF55', 'FFFFFF',
].map((hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)));

let engine;       // the engine under test, and every browser it started
let server;       // web/serve, in its own process group
let browser;      // the browser most tests share: ratio 1, WebGL
let touchBrowser; // a phone's: a touch screen at ratio 3, started when first wanted
let page;         // the desktop page the menu and keyboard tests share
let reportsDir;   // web/serve's current directory: where darerod writes the reports
let address;      // the page's address

// What the engine cannot do of `traits`: a reason to skip, or false.
const skipUnless = (traits) => cannot(engineName, traits) ?? false;

// ---- The server ----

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

async function phoneBrowser() {
  touchBrowser ??= await engine.launch({ touch: true, ratio: PHONE_RATIO });
  return touchBrowser;
}

// Runs `fn(terminal, ...args)` in the page, with the page module's xterm.js terminal.
function inTerminal(p, fn, ...args) {
  return p.evaluate(async (source, args) => {
    const { terminal } = await import(new URL('darerod.js', location.href).href);
    return new Function('terminal', 'args', `return (${source})(terminal, ...args);`)(terminal, args);
  }, fn.toString(), args);
}

// What draws the page's terminal, once the page has chosen.
function rendererOf(p) {
  return p.evaluate(async () => {
    const page = await import(new URL('darerod.js', location.href).href);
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
    await sleep(50);
  }
}

const rowHas = async (p, y, text) => (await row(p, y)).text.includes(text);
const cursorRow = (p) => inTerminal(p, (terminal) => terminal.buffer.active.cursorY + 1);
const statusLine = (p) => p.evaluate(() => {
  const e = document.getElementById('status');
  return e.hidden ? null : e.innerText.replace(/\s+/g, ' ').trim();
});
const boxOf = (p, selector) => p.evaluate((selector) => {
  const r = document.querySelector(selector).getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}, selector);
const reportWritten = (initials) => fs.existsSync(path.join(reportsDir, `${initials}-code.app`));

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

// The pixels of a PNG (8-bit RGB or RGBA, not interlaced, as the engines write their screenshots):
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
    const [px, py] = [Math.min(width - 1, Math.max(0, Math.floor(x))), Math.min(height - 1, Math.max(0, Math.floor(y)))];
    const i = py * stride + px * channels;
    return [pixels[i], pixels[i + 1], pixels[i + 2]];
  };
  return { width, height, at, file: png };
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

// The box-drawing glyphs of code page 437 and the lines they draw towards each edge of the
// cell: up, down, left, right, 0 for none, 1 for a single line, 2 for a double.
const LINES = new Map([
  /* glyph      UDLR */
  [179, '1100'], [180, '1110'], [181, '1120'], [182, '2210'], [183, '0210'], [184, '0120'],
  [185, '2220'], [186, '2200'], [187, '0220'], [188, '2020'], [189, '2010'], [190, '1020'],
  [191, '0110'], [192, '1001'], [193, '1011'], [194, '0111'], [195, '1101'], [196, '0011'],
  [197, '1111'], [198, '1102'], [199, '2201'], [200, '2002'], [201, '0202'], [202, '2022'],
  [203, '0222'], [204, '2202'], [205, '0022'], [206, '2222'], [207, '1022'], [208, '2011'],
  [209, '0122'], [210, '0211'], [211, '2001'], [212, '1002'], [213, '0102'], [214, '0201'],
  [215, '2211'], [216, '1122'], [217, '1010'], [218, '0101'],
].map(([glyph, lines]) => [glyph, [...lines].map(Number)]));
const [UP, DOWN, LEFT, RIGHT] = [0, 1, 2, 3];
const FULL_BLOCK = 219;
const HALF_BLOCKS = new Map([
  /* glyph  across the cell  foreground first */
  [220, { vertical: true, fgFirst: false }],   // lower half
  [223, { vertical: true, fgFirst: true }],    // upper half
  [221, { vertical: false, fgFirst: true }],   // left half
  [222, { vertical: false, fgFirst: false }],  // right half
]);
// Where, as a fraction of a cell, a line towards an edge is looked at: clear of the strokes
// across the cell's middle.
const NEAR_EDGE = 0.15;

// The page's picture now: the screenshot, and in its device pixels the terminal's origin and
// the edges of its columns and rows from there. The page says where its cells' edges are
// (its cellGrid) where its renderer does not make every cell the same size; else they are
// the box's 80th and 25th parts.
async function pictureOf(p) {
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const box = await boxOf(p, '.xterm-screen');
  const grid = await cellGrid(p);
  const png = decodePng(await p.screenshot());
  const scale = png.width / (await p.evaluate(() => window.innerWidth));
  const even = (count, size) => Array.from({ length: count + 1 }, (_, i) => (i * size * scale) / count);
  // An edge within rounding of a device pixel is on it.
  const snap = (v) => (whole(v) ? Math.round(v) : v);
  return {
    png, scale, grid,
    left: snap(box.left * scale), top: snap(box.top * scale),
    columns: grid?.columns ?? even(80, box.right - box.left),
    rows: grid?.rows ?? even(25, box.bottom - box.top),
  };
}

// Where the page's cells are, as the page says: the renderer, the cell edges in device pixels
// from the terminal's origin, the origin in CSS pixels, and the pixel ratio; null from a page
// that does not say.
const cellGrid = (p) => p.evaluate(async () => {
  const page = await import(new URL('darerod.js', location.href).href);
  return page.cellGrid?.() ?? null;
});

const whole = (v) => Math.abs(v - Math.round(v)) <= WHOLE;

// A picture's geometry: the device pixel where column x (row y) starts, plus `f` of its cell,
// and the cell a device pixel's centre lies in.
function geometry({ left, top, columns, rows }) {
  const X = (x, f = 0) => left + columns[x] + (x < 80 ? f * (columns[x + 1] - columns[x]) : 0);
  const Y = (y, f = 0) => top + rows[y] + (y < 25 ? f * (rows[y + 1] - rows[y]) : 0);
  const index = (edges, origin, v) => {
    for (let i = 0; i + 1 < edges.length; ++i) if (v < origin + edges[i + 1]) return v < origin + edges[0] ? -1 : i;
    return edges.length - 1;
  };
  const cellAt = (px, py) => [index(columns, left, px + 0.5), index(rows, top, py + 0.5)];
  return { X, Y, cellAt };
}

// How far, in whole device pixels across and down, the cells are drawn from where the
// terminal's box puts them: found at the edges between full blocks of two colours, the offset
// that puts most of those edges where the picture shows them.
function drawnOffset(picture, expected) {
  const { png } = picture;
  const { X, Y } = geometry(picture);
  const block = (x, y) => x >= 0 && y >= 0 && expected[y * 80 + x]?.fixed && expected[y * 80 + x].glyph === FULL_BLOCK && expected[y * 80 + x];
  const offsets = [];
  for (const across of [true, false]) {
    const scores = new Map();
    for (let d = -3; d <= 3; ++d) scores.set(d, 0);
    for (let y = 0; y < 25; ++y) {
      for (let x = 0; x < 80; ++x) {
        const here = block(x, y);
        const before = across ? block(x - 1, y) : block(x, y - 1);
        if (!here || !before || sameColour(here.fg, before.fg)) continue;
        for (const d of scores.keys()) {
          const edge = across ? X(x) + d : Y(y) + d;
          const seen = (e) => (across ? png.at(e, Y(y, 0.5)) : png.at(X(x, 0.5), e));
          if (sameColour(seen(edge), here.fg) && sameColour(seen(edge - 1), before.fg)) scores.set(d, scores.get(d) + 1);
        }
      }
    }
    const best = Math.max(...scores.values());
    offsets.push(best === scores.get(0) ? 0 : [...scores].find(([, score]) => score === best)[0]);
  }
  return offsets;
}

// The page's menu on the screen against the virtual device's, cell by cell: the terminal's
// origin and cell edges on whole device pixels, the picture where its box is; every fixed
// cell's sample points in their colours; along each row and each column of full blocks, every
// pixel the colour of the block it lies in (no seam, no blur at a colour's edge); frame lines
// unbroken along their cells and across the joins into the next; half blocks of the
// foreground and the background only, split on one device pixel edge at the middle. Returns
// what was compared.
async function assertMenuPicture(p, expected, name) {
  await waitFor(p, () => highlighted(p, 1), 'the menu');
  const picture = await pictureOf(p);
  const { png, columns, rows } = picture;
  const wrong = [];
  const at = (x, y) => expected[y * 80 + x];
  for (const [what, v] of [['left edge', picture.left], ['top edge', picture.top]])
    if (!whole(v)) wrong.push(`the terminal's ${what} at ${v.toFixed(3)} device pixels, not a whole number`);
  const notWhole = [...columns, ...rows].find((v) => !whole(v));
  if (notWhole !== undefined) wrong.push(`a cell edge at ${notWhole.toFixed(3)} device pixels from the origin, not a whole number`);
  // Where the picture is drawn: where its box is, or where the engine snaps a layer, the
  // box's edge moved to a whole CSS pixel (WebKitGTK does, and Chromium at an emulated ratio).
  const [dx, dy] = drawnOffset(picture, expected);
  const snapped = (edge) => [0, ...[Math.floor, Math.ceil].map((f) => Math.round(f(edge / picture.scale) * picture.scale - edge))];
  let note = null;
  if (!snapped(picture.left).includes(dx) || !snapped(picture.top).includes(dy))
    wrong.push(`the picture drawn ${dx}, ${dy} device pixels off the terminal's box at ${picture.left}, ${picture.top}`);
  else if (dx !== 0 || dy !== 0)
    note = `drawn ${dx}, ${dy} device pixels off its box at ${picture.left}, ${picture.top}: on a whole CSS pixel`;
  const { X, Y, cellAt } = geometry({ ...picture, left: picture.left + dx, top: picture.top + dy });
  const inCell = (x, y) => x >= 0 && x < 80 && y >= 0 && y < 25 && at(x, y).fixed;
  const pixel = (x, y, fx, fy) => png.at(X(x, fx), Y(y, fy));

  let samples = 0;
  expected.forEach(({ glyph, fg, bg, fixed }, i) => {
    const [x, y] = [i % 80, Math.floor(i / 80)];
    if (!fixed || !SAMPLES.has(glyph)) return;
    ++samples;
    for (const [fx, fy, want] of SAMPLES.get(glyph)) {
      const seen = pixel(x, y, fx, fy);
      const ok = want === 'mix' ? between(seen, fg, bg) : sameColour(seen, want === 'fg' ? fg : bg);
      if (!ok) wrong.push(`(${x + 1},${y + 1}) glyph ${glyph} at ${fx},${fy}: ${hex(seen)}, not ${want} ${hex(fg)}/${hex(bg)}`);
    }
  });

  // Runs of full blocks along rows, then along columns, scanned through their middles from
  // the first block's centre to the last one's.
  let runs = 0;
  for (const vertical of [false, true]) {
    const [lines, length] = vertical ? [80, 25] : [25, 80];
    const cellOf = (line, i) => (vertical ? [line, i] : [i, line]);
    for (let line = 0; line < lines; ++line) {
      for (let i = 0; i < length;) {
        const block = (j) => j < length && inCell(...cellOf(line, j)) && at(...cellOf(line, j)).glyph === FULL_BLOCK;
        let end = i;
        while (block(i) && block(end + 1)) ++end;
        if (end > i) {
          ++runs;
          const [x0, y0] = cellOf(line, i);
          const [x1, y1] = cellOf(line, end);
          const [fromX, fromY] = [Math.floor(X(x0, 0.5)), Math.floor(Y(y0, 0.5))];
          const steps = vertical ? Math.floor(Y(y1, 0.5)) - fromY : Math.floor(X(x1, 0.5)) - fromX;
          for (let s = 0; s <= steps; ++s) {
            const [px, py] = vertical ? [fromX, fromY + s] : [fromX + s, fromY];
            // A pixel across a cell's edge off the pixel grid (reported above) may be either
            // cell's: a seam or a blur is neither.
            const near = [-0.5, 0.5].map((d) => cellAt(px + (vertical ? 0 : d), py + (vertical ? d : 0)));
            const wants = near.map(([cx, cy]) => at(cx, cy)?.fg).filter(Boolean);
            const seen = png.at(px, py);
            if (wants.length > 0 && !wants.some((w) => sameColour(seen, w))) {
              wrong.push(`a seam in the ${vertical ? `column ${line + 1}, rows ${y0 + 1}-${y1 + 1}` : `row ${line + 1}, columns ${x0 + 1}-${x1 + 1}`}` +
                ` at device pixel ${vertical ? py : px}: ${hex(seen)}, not ${hex(wants[0])}`);
              break;
            }
          }
        }
        i = end + 1;
      }
    }
  }

  // Frame lines along each cell that has them on both sides, and across each join of two
  // cells whose lines meet there with the same weight: the line's strokes found at one end,
  // as many as the line's weight, and followed pixel by pixel to the other.
  let joins = 0;
  const follow = (name, fg, vertical, [acrossFrom, acrossTo], [alongFrom, alongTo], weight) => {
    const lit = (along, across) => sameColour(vertical ? png.at(across, along) : png.at(along, across), fg);
    const strokes = [];
    for (let a = acrossFrom; a < acrossTo; ++a) if (lit(alongFrom, a)) strokes.push(a);
    const lines = strokes.filter((a, i) => i === 0 || strokes[i - 1] !== a - 1).length;
    if (lines !== weight) {
      wrong.push(`${name}: ${lines} strokes of ${hex(fg)}, not ${weight}`);
      return;
    }
    for (const a of strokes) {
      for (let along = alongFrom; along <= alongTo; ++along) {
        if (!lit(along, a)) {
          wrong.push(`${name}: broken at device pixel ${along} of the stroke at ${a}: ${hex(vertical ? png.at(a, along) : png.at(along, a))}`);
          return;
        }
      }
    }
  };
  for (let y = 0; y < 25; ++y) {
    for (let x = 0; x < 80; ++x) {
      const here = inCell(x, y) && LINES.get(at(x, y).glyph);
      if (!here) continue;
      const { fg } = at(x, y);
      const acrossX = [Math.round(X(x)), Math.round(X(x + 1))];
      const acrossY = [Math.round(Y(y)), Math.round(Y(y + 1))];
      // Along the cell, unless double lines meet double lines there (╬ ╦ ╠: corners, no line
      // through).
      const corners = (a, b, c) => a === 2 && (b === 2 || c === 2);
      if (here[UP] && here[UP] === here[DOWN] && !corners(here[UP], here[LEFT], here[RIGHT])) {
        follow(`the line along (${x + 1},${y + 1})`, fg, true, acrossX,
          [Math.ceil(Y(y, NEAR_EDGE)), Math.floor(Y(y, 1 - NEAR_EDGE))], here[UP]);
      }
      if (here[LEFT] && here[LEFT] === here[RIGHT] && !corners(here[LEFT], here[UP], here[DOWN])) {
        follow(`the line along (${x + 1},${y + 1})`, fg, false, acrossY,
          [Math.ceil(X(x, NEAR_EDGE)), Math.floor(X(x, 1 - NEAR_EDGE))], here[LEFT]);
      }
      for (const [dx, dy, out, into] of [[0, 1, DOWN, UP], [1, 0, RIGHT, LEFT]]) {
        const there = inCell(x + dx, y + dy) && LINES.get(at(x + dx, y + dy).glyph);
        if (!there || here[out] === 0 || here[out] !== there[into]) continue;
        if (!sameColour(at(x + dx, y + dy).fg, fg)) continue;
        ++joins;
        const name = `the line from (${x + 1},${y + 1}) to (${x + dx + 1},${y + dy + 1})`;
        if (dy === 1) follow(name, fg, true, acrossX, [Math.floor(Y(y, 1 - NEAR_EDGE)), Math.ceil(Y(y + 1, NEAR_EDGE))], here[out]);
        else follow(name, fg, false, acrossY, [Math.floor(X(x, 1 - NEAR_EDGE)), Math.ceil(X(x + 1, NEAR_EDGE))], here[out]);
      }
    }
  }

  // Half blocks: across the split, every device pixel of the cell one colour or the other,
  // one change between them, on the pixel edge nearest the middle.
  let halves = 0;
  expected.forEach(({ glyph, fg, bg, fixed }, i) => {
    const half = HALF_BLOCKS.get(glyph);
    if (!fixed || !half || sameColour(fg, bg)) return;
    ++halves;
    const [x, y] = [i % 80, Math.floor(i / 80)];
    const [start, end] = half.vertical ? [Y(y), Y(y + 1)] : [X(x), X(x + 1)];
    // The device pixels wholly inside the cell: one that its edge crosses is reported above.
    const from = Math.ceil(start - WHOLE);
    const to = Math.floor(end + WHOLE);
    const [first, second] = half.fgFirst ? [fg, bg] : [bg, fg];
    const line = [];
    for (let d = from; d < to; ++d) line.push(half.vertical ? png.at(X(x, 0.5), d) : png.at(d, Y(y, 0.5)));
    const mixed = line.findIndex((c) => !sameColour(c, first) && !sameColour(c, second));
    const change = line.findIndex((c) => sameColour(c, second));
    const rest = change < 0 ? [] : line.slice(change);
    const cell = `(${x + 1},${y + 1}) glyph ${glyph}`;
    if (mixed >= 0) wrong.push(`${cell}: device pixel ${from + mixed} across it is ${hex(line[mixed])}, neither ${hex(first)} nor ${hex(second)}`);
    else if (change < 0 || rest.some((c) => !sameColour(c, second))) wrong.push(`${cell}: not ${hex(first)} then ${hex(second)}`);
    else if (Math.abs(from + change - (start + end) / 2) > 1) wrong.push(`${cell}: split at device pixel ${from + change}, not the middle of ${start}-${end}`);
  });

  assert.ok(runs > 20 && joins > 30 && halves > 100,
    `the menu has runs of full blocks (${runs}), frame joins (${joins}) and half blocks (${halves}) to look at`);
  if (wrong.length > 0 && picturesDir) {
    fs.mkdirSync(picturesDir, { recursive: true });
    fs.writeFileSync(path.join(picturesDir, `${engineName} ${name}.png`), png.file);
  }
  assert.deepEqual(wrong.slice(0, 12), [], `${wrong.length} faults`);
  return { samples, runs, joins, halves, note };
}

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
  const png = decodePng(await p.screenshot());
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

// ---- The run ----

before(async () => {
  assert.ok(program && expectedReportTool && expectedMenuTool,
    'DAREROD_PROGRAM, DAREROD_EXPECTED_REPORT and DAREROD_EXPECTED_MENU are set');
  engine = await startEngine(engineName);
  address = await startServer(await freePort());
  browser = await engine.launch({ ratio: 1 });
  page = await browser.open(address, DESKTOP);
});

after(async () => {
  await engine?.close();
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
  if (screenshot) fs.writeFileSync(screenshot, await page.screenshot());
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
  await sleep(250);
  assert.notDeepEqual(await smoke(), first);
});

// The pictures at each pixel ratio, with WebGL and without, each at a window where a cell is
// an odd number of device pixels high and at one where it is even: windows a little smaller
// each time are tried in turn until both have been seen. A device's own ratio (the browser
// started with it) draws with WebGL where the browser has it; a ratio emulated by Chromium's
// DevTools protocol reports CSS pixels in a ResizeObserver's device-pixel box, and the page
// turns to the DOM renderer, as it does without WebGL. Font heights are whole CSS pixels, so
// at ratio 2 every cell height is even.
const shrinking = (window) => Array.from({ length: 16 }, (_, i) => 1 - i * 0.02)
  .map((s) => ({ width: Math.round(window.width * s), height: Math.round(window.height * s) }));
const WIDE = shrinking({ width: 800, height: 600 });
const PHONES = shrinking(PHONE);
const BOTH = ['even', 'odd'];
const PICTURES = [
  /* why                        traits                                  windows  renderer  cell heights  every box glyph */
  { why: 'ratio 1, WebGL',      traits: { ratio: 1 },                   windows: WIDE, renderer: 'webgl', heights: BOTH, sample: true },
  { why: 'ratio 1.25, WebGL',   traits: { ratio: 1.25 },                windows: WIDE, renderer: 'webgl', heights: BOTH },
  { why: 'ratio 1.5, WebGL',    traits: { ratio: 1.5 },                 windows: WIDE, renderer: 'webgl', heights: BOTH },
  { why: 'ratio 2, WebGL',      traits: { ratio: 2 },                   windows: WIDE, renderer: 'webgl', heights: ['even'] },
  { why: 'ratio 3, WebGL',      traits: { ratio: 3 },                   windows: WIDE, renderer: 'webgl', heights: BOTH },
  { why: 'ratio 1, no WebGL',   traits: { ratio: 1, webgl: false },     windows: WIDE, renderer: 'dom',   heights: BOTH },
  { why: 'ratio 1.5, no WebGL', traits: { ratio: 1.5, webgl: false },   windows: WIDE, renderer: 'dom',   heights: BOTH, sample: true },
  { why: 'ratio 2, no WebGL',   traits: { ratio: 2, webgl: false },     windows: WIDE, renderer: 'dom',   heights: ['even'] },
  { why: 'ratio 3, no WebGL',   traits: { ratio: 3, webgl: false },     windows: WIDE, renderer: 'dom',   heights: BOTH },
  { why: 'emulated 2: DOM',     traits: { emulatedRatio: 2 },           windows: WIDE, renderer: 'dom',   heights: ['even'] },
  { why: 'a phone emulated at 3: DOM', traits: { emulatedRatio: 3, touch: true }, windows: PHONES, renderer: 'dom', heights: BOTH },
];

describe('the menu on the screen is cell for cell the virtual device\'s', () => {
  let expected;
  before(() => { expected = expectedMenu(); });
  for (const c of PICTURES) {
    test(c.why, { skip: skipUnless(c.traits) }, async (t) => {
      const b = await engine.launch(c.traits);
      const failed = [];  // every window's faults, from both ways of looking
      try {
        const p = await b.open(address, c.windows[0]);
        assert.equal(await rendererOf(p), c.renderer);
        await waitFor(p, () => highlighted(p, 1), 'the menu');
        const seen = new Set();  // the parities of the cell heights compared
        for (const window of c.windows) {
          await p.resize(window.width, window.height);
          await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const { rows } = await pictureOf(p);
          const parity = BOTH[Math.round(rows[1] - rows[0]) % 2];
          if (seen.has(parity)) continue;
          seen.add(parity);
          const at = `${window.width} x ${window.height}, cells ${rows[1] - rows[0]} device pixels high`;
          try {
            const found = await assertMenuPicture(p, expected, `${c.why} ${window.width}x${window.height}`);
            t.diagnostic(`${at}: ${found.samples} cells, ${found.runs} runs of blocks, ${found.joins} frame joins, ${found.halves} half blocks compared` +
              (found.note ? `; ${found.note}` : ''));
          } catch (e) {
            failed.push(`${at}: ${e.message}`);
          }
          // The page's own cells against the pixels, where the ratio is the device's: Chromium
          // draws an emulated ratio's layers on whole CSS pixels, off the page's cells.
          if (c.traits.emulatedRatio === undefined) {
            try {
              await waitFor(p, () => highlighted(p, 1), 'the menu');
              t.diagnostic(`${at}: ${await assertGlyphPixels(p, expected)} frame and half-block cells checked`);
            } catch (e) {
              failed.push(`${at}, the frame's and half blocks' pixels: ${e.message}`);
            }
          }
          if (seen.size === c.heights.length) break;
        }
        assert.deepEqual([...seen].sort(), [...c.heights].sort(), 'the cell heights');
        if (c.sample && engineName === 'webkit') {
          t.diagnostic('every box-drawing glyph not drawn: WebKitGTK\'s driver answers no screenshot once ' +
            'the page\'s connection has ended, though the page still paints');
        } else if (c.sample) {
          // Every box-drawing glyph, on the last screen of an ended session, in the first and
          // largest window, whose cells are large enough that a double line's three pixels
          // leave room to look past them.
          await p.resize(c.windows[0].width, c.windows[0].height);
          await p.press('Escape');
          await waitFor(p, async () => (await statusLine(p)) !== null, 'Esc on the menu: the end');
          await inTerminal(p, (terminal, lines, at) => new Promise((resolve) => {
            const moves = lines.map((line, dy) => `\x1b[${at.y + dy + 1};${at.x + 1}H${line}`).join('');
            terminal.write(`\x1b[0m\x1b[2J\x1b[97;44m${moves}\x1b[0m\x1b[?25l`, resolve);
          }), BOX_SAMPLE, SAMPLE_AT);
          try {
            t.diagnostic(`every box-drawing glyph: ${await assertGlyphPixels(p, boxSampleCells())} cells checked`);
          } catch (e) {
            failed.push(`every box-drawing glyph: ${e.message}`);
          }
        }
      } finally {
        await b.close();
      }
      assert.deepEqual(failed, []);
    });
  }
});

// Phones and tablets upright and on their side, and desktops' windows: the whole terminal
// inside the window, as large as the room allows in one direction; the key bar on touch
// screens only, every key of it inside the window and clear of the terminal.
const WINDOWS = [
  /* why                                          window                          touch */
  { why: 'a phone, 390 x 844',                    window: PHONE,                         touch: true },
  { why: 'a phone, 360 x 800',                    window: { width: 360, height: 800 },   touch: true },
  { why: 'a small phone, 320 x 568',              window: { width: 320, height: 568 },   touch: true },
  { why: 'a narrow phone, 280 x 653',             window: { width: 280, height: 653 },   touch: true },
  { why: 'a phone on its side, 844 x 390',        window: { width: 844, height: 390 },   touch: true },
  { why: 'a small phone on its side, 568 x 320',  window: { width: 568, height: 320 },   touch: true },
  { why: 'a narrow phone on its side, 653 x 280', window: { width: 653, height: 280 },   touch: true },
  { why: 'on its side, keyboard up, 844 x 250',   window: { width: 844, height: 250 },   touch: true },
  { why: 'a tablet, 768 x 1024',                  window: { width: 768, height: 1024 },  touch: true },
  { why: 'a tablet on its side, 1024 x 768',      window: { width: 1024, height: 768 },  touch: true },
  { why: 'a large window, 1280 x 800',            window: { width: 1280, height: 800 },  touch: false },
  { why: 'a small window, 500 x 300',             window: { width: 500, height: 300 },   touch: false },
];

describe('the terminal fits every window whole, and touch screens get the key bar', () => {
  for (const touch of [true, false]) {
    // One page for each kind of screen, resized or turned from one window to the next; what
    // is wrong in each window gathered, so that a failure names every window it shows in.
    test(touch ? 'touch screens' : 'mouse and keyboard', { skip: skipUnless({ touch }) }, async (t) => {
      const p = await (touch ? await phoneBrowser() : browser).open(address, WINDOWS.find((w) => w.touch === touch).window);
      const wrong = [];
      try {
        for (const { why, window: view } of WINDOWS.filter((w) => w.touch === touch)) {
          await p.resize(view.width, view.height);
          await waitFor(p, () => highlighted(p, 1), `${why}: the menu`);
          const inside = (b) => b.left >= 0 && b.top >= 0 && b.right <= view.width && b.bottom <= view.height;
          // The terminal whole inside the window, as large as the room the key bar and the line
          // under it leave, in one direction: cells are whole device pixels high, and a font's
          // height whole CSS pixels, which at ratio 3 leaves up to an eighth of a cell unused.
          const filled = (b, room) => Math.max((b.right - b.left) / (room.right - room.left),
            (b.bottom - b.top) / (room.bottom - room.top));
          const rounded = (b) => JSON.stringify(Object.fromEntries(Object.entries(b).map(([side, v]) => [side, Math.round(v)])));
          const fits = async () => {
            const b = await boxOf(p, '.xterm-screen');
            return inside(b) && filled(b, await boxOf(p, '#stage')) > 0.85;
          };
          const end = Date.now() + WAIT_MS;
          while (!(await fits()) && Date.now() < end) await sleep(50);
          const terminal = await boxOf(p, '.xterm-screen');
          if (!(await fits())) wrong.push(`${why}: the terminal at ${rounded(terminal)}, not whole inside and filling the window`);
          const scrolls = await p.evaluate(() => document.scrollingElement.scrollWidth > innerWidth ||
            document.scrollingElement.scrollHeight > innerHeight);
          if (scrolls) wrong.push(`${why}: the page scrolls`);
          const keys = await p.evaluate(() => [...document.querySelectorAll('#keys button, #keys input')].map((e) => {
            const r = e.getBoundingClientRect();
            return { name: e.getAttribute('aria-label'), shown: r.width > 0 && r.height > 0,
              box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } };
          }));
          assert.deepEqual(keys.map((k) => k.name),
            ['Up', 'Down', 'Enter', 'Esc', 'Backspace', 'Keyboard', 'Type into the field']);
          for (const k of keys) {
            if (k.shown !== touch) wrong.push(`${why}: ${k.name} ${touch ? 'not ' : ''}shown`);
            if (!touch) continue;
            if (!inside(k.box)) wrong.push(`${why}: ${k.name} outside the window, at ${rounded(k.box)}`);
            const overlaps = k.box.left < terminal.right && k.box.right > terminal.left &&
              k.box.top < terminal.bottom && k.box.bottom > terminal.top;
            if (overlaps) wrong.push(`${why}: ${k.name} over the terminal`);
          }
          t.diagnostic(`${why}: terminal ${Math.round(terminal.right - terminal.left)} x ${Math.round(terminal.bottom - terminal.top)}`);
        }
      } finally {
        await p.close();
      }
      assert.deepEqual(wrong, []);
    });
  }
});

// Lets the page answer a change of its window: the stage's new room is fitted a frame later.
const settled = (p) => p.evaluate(() => new Promise((r) => {
  let frames = 3;
  const next = () => (--frames === 0 ? r() : requestAnimationFrame(next));
  requestAnimationFrame(next);
}));

// One window, one fit: a window reached by resizing others gets the font size and terminal
// box of a fresh load of it, whichever windows came before, larger or smaller.
const TRIPS = [
  /* the window                       by way of */
  { window: { width: 1280, height: 800 }, via: [{ width: 700, height: 500 }] },
  { window: { width: 700, height: 500 }, via: [{ width: 1280, height: 800 }] },
  { window: { width: 447, height: 806 }, via: [{ width: 1280, height: 800 }, { width: 300, height: 200 }] },
  { window: { width: 447, height: 806 }, via: [{ width: 1024, height: 600 }] },
  { window: { width: 700, height: 500 }, via: [{ width: 701, height: 499 }] },
];

test('a window reached by resizing gets the fit of a fresh load of it', async (t) => {
  const fit = async (p) => {
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await settled(p);
    return { font: await inTerminal(p, (terminal) => terminal.options.fontSize), box: await boxOf(p, '.xterm-screen') };
  };
  const wrong = [];
  for (const trip of TRIPS) {
    const why = [trip.window, ...trip.via].map((window) => cannot(engineName, { window })).find(Boolean);
    if (why) {
      t.diagnostic(`${trip.window.width} x ${trip.window.height} by way of ${JSON.stringify(trip.via)} not tried: ${why}`);
      continue;
    }
    const fresh = await browser.open(address, trip.window);
    const wanted = await fit(fresh);
    await fresh.close();
    const p = await browser.open(address, trip.via[0]);
    try {
      for (const w of [...trip.via.slice(1), trip.window]) {
        await fit(p);
        await p.resize(w.width, w.height);
      }
      const got = await fit(p);
      const size = (f) => `font ${f.font}, terminal ${f.box.right - f.box.left} x ${f.box.bottom - f.box.top} at ${f.box.left}, ${f.box.top}`;
      if (JSON.stringify(got) !== JSON.stringify(wanted)) {
        wrong.push(`${trip.window.width} x ${trip.window.height} by way of ${trip.via.map((w) => `${w.width} x ${w.height}`).join(', ')}: ` +
          `${size(got)}, where a fresh load has ${size(wanted)}`);
      }
      t.diagnostic(`${trip.window.width} x ${trip.window.height}: ${size(wanted)}`);
    } finally {
      await p.close();
    }
  }
  assert.deepEqual(wrong, []);
});

// The accessibility tree's nodes, depth first: { role, name, live, pressed }.
async function accessibleNodes(p) {
  // Engine-specific: the accessibility tree as Chromium exposes it (puppeteer over CDP).
  const root = await p.raw.accessibility.snapshot({ interestingOnly: false });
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

test('in screen-reader mode the screen is read: entries, the highlight, questions and what is typed',
  { skip: engineName !== 'chromium' && 'the accessibility tree is read over Chromium\'s DevTools protocol' }, async () => {
  const p = await browser.open(address, DESKTOP);
  try {
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    // Off at first: the tree has the terminal's input and no words of the screen.
    assert.equal((await accessibleNodes(p)).some((n) => n.name.includes('Apply (Coder)')), false, 'no words while off');
    // The switch is reached by Tab from the terminal, and pressed with Enter.
    await p.focus('.xterm-helper-textarea');
    await p.press('Tab');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'reader', 'Tab: the switch');
    await p.press('Enter');
    const switchNode = async () => (await accessibleNodes(p)).find((n) => n.role === 'button' && n.name === 'Screen reader');
    assert.equal((await switchNode()).pressed, true, 'the switch is on');
    await p.focus('.xterm-helper-textarea');
    // The menu's entries in the tree, and the highlighted one said.
    const screenWords = async () => (await accessibleNodes(p)).filter((n) => n.role === 'StaticText' && !n.live).map((n) => n.name);
    await waitFor(p, async () => (await said(p)).includes('Apply (Artist), selected'), 'the highlight said');
    const words = await screenWords();
    for (const { label } of ENTRIES) assert.ok(words.some((w) => w.includes(label.trim())), `${label.trim()} in the tree`);
    await p.press('ArrowDown');
    await waitFor(p, async () => (await said(p)).includes('Apply (Coder), selected'), 'Down: the new highlight said');
    await p.press('Enter');
    await waitFor(p, async () => (await screenWords()).includes('Handle'), 'Enter: the Coder form\'s first question in the tree');
    await waitFor(p, async () => (await said(p)).at(-1) === 'Handle', 'the first question said');
    await p.type('Zorro');
    await waitFor(p, async () => (await said(p)).join('').endsWith('Zorro'), 'what is typed said');
    await p.press('Backspace');
    await waitFor(p, async () => (await said(p)).at(-1) === 'o deleted', 'what is taken back said');
    await p.press('Enter');
    await waitFor(p, async () => (await said(p)).at(-1) === 'Real name', 'Enter: the next question said');
    assert.ok((await screenWords()).includes('Handle [Zorr]'), 'the answer on the screen in the tree');
    // Esc abandons the form and Up moves on the menu: the page leaves without asking.
    await p.press('Escape');
    await waitFor(p, async () => (await said(p)).includes('Apply (Coder), selected'), 'Esc: the menu said');
    await p.press('ArrowUp');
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

test('on a touch screen Tab goes from the terminal to the key bar', { skip: skipUnless({ touch: true }) }, async () => {
  const p = await (await phoneBrowser()).open(address, PHONE);
  try {
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await p.focus('.xterm-helper-textarea');
    const order = [];
    for (const _ of ['Up', 'Down', 'Enter']) {
      await p.press('Tab');
      order.push(await p.evaluate(() => document.activeElement.getAttribute('aria-label')));
    }
    assert.deepEqual(order, ['Up', 'Down', 'Enter']);
  } finally {
    await p.close();
  }
});

// The question before leaving, as puppeteer sees it in Chromium (DevTools) and Firefox (BiDi).
test('leaving a half-filled form asks first; leaving the menu does not',
  { skip: engineName === 'webkit' && 'the question before leaving is seen through puppeteer\'s dialogs' }, async () => {
  const p = await browser.open(address, DESKTOP);
  const asked = [];
  p.raw.on('dialog', async (dialog) => {
    asked.push(dialog.type());
    await dialog.dismiss();  // stay on the page
  });
  let closed = false;
  try {
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await p.press('ArrowDown');
    await waitFor(p, () => highlighted(p, 2), 'Down: the coder entry');
    await p.press('Enter');
    await waitFor(p, () => rowHas(p, 6, 'Coder Application'), 'Enter: the coder form');
    await p.type('Zorro');
    await waitFor(p, () => rowHas(p, 8, 'Zorro'), 'the answer typed');
    await p.raw.close({ runBeforeUnload: true });
    await waitFor(p, async () => asked.length > 0, 'leaving asks');
    assert.deepEqual(asked, ['beforeunload']);
    assert.equal(p.raw.isClosed(), false, 'the visitor stayed');
    // Esc abandons the form; the arrows move on the menu again: nothing is lost by leaving.
    await p.press('Escape');
    await waitFor(p, () => highlighted(p, 2), 'Esc: the menu');
    await p.press('ArrowUp');
    await waitFor(p, () => highlighted(p, 1), 'Up: entry 1');
    const gone = new Promise((resolve) => p.raw.once('close', resolve));
    await p.raw.close({ runBeforeUnload: true });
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
      if (typeof k === 'object') await page.type(k.composed.at(-1));
      else if (['Backspace', 'Enter', 'ArrowDown', 'Escape'].includes(k)) await page.press(k);
      else await page.type(k);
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
  await waitFor(page, async () => reportWritten('AB') && await highlighted(page, 2), 'the report, and the menu back');
  assertReport('AB', '\0P\r' + ANSWERS.map((a) => `${a.read}\r`).join('') + 'I code demos.\r\rAB\r');
});

test('on a phone, an application applied with taps on the key bar and the phone\'s keyboard',
  { skip: skipUnless({ touch: true }) }, async () => {
    const p = await (await phoneBrowser()).open(address, PHONE);
    try {
      const key = (name) => p.tap(`#keys [aria-label="${name}"]`);
      // Text as a phone's keyboard sends it to the focused field: committed text, or a
      // composition (an accent on its way) that the keyboard commits at its end. Only
      // Chromium's DevTools protocol composes; elsewhere the keyboard types the text.
      const phone = engine.name === 'chromium' ? await p.raw.createCDPSession() : null;
      const type = async (keys) => {
        for (const k of keys) {
          if (k === 'Backspace') {
            await key('Backspace');
          } else if (phone === null) {
            await p.type(typeof k === 'object' ? k.composed.at(-1) : k);
          } else if (typeof k === 'object') {
            for (const text of k.composed)
              await phone.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
            await phone.send('Input.insertText', { text: k.composed.at(-1) });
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
      const focused = () => p.evaluate(() => document.activeElement.id);
      assert.equal(await focused(), 'typing', 'the phone\'s keyboard is up');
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
      assert.equal(await focused(), 'typing', 'the keys left the focus in the field');
      await type(['CD']);
      await key('Enter');
      await waitFor(p, async () => reportWritten('CD') && await highlighted(p, 2), 'the report, and the menu back');
      assertReport('CD', '\0P\r' + ANSWERS.map((a) => `${a.read}\r`).join('') + 'I code demos.\x1b\rCD\r');
      if (phoneScreenshot) fs.writeFileSync(phoneScreenshot, await p.screenshot());
    } finally {
      await p.close();
    }
  });

// A paste of 200 kB into the essay: more than the road takes in one message, so the page sends
// it in several. Each of the eight lines is 25,600 characters (the field keeps its first 35 and
// refuses the rest) and begins with its own words, so a message lost, cut short or out of order
// would show in the report; the initials come last.
test('a 200 kB paste into the essay arrives whole, in order, in several messages', async () => {
  const p = await browser.open(address, DESKTOP);
  try {
    // The size of every message the page sends from now on, kept in the page.
    await p.evaluate(() => {
      window.sentSizes = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        window.sentSizes.push(data.byteLength ?? data.length);
        return send.call(this, data);
      };
    });
    const sentSizes = () => p.evaluate(() => window.sentSizes);
    const paste = (text) => p.paste('.xterm-helper-textarea', text);
    await waitFor(p, () => highlighted(p, 1), 'the menu');
    await p.press('ArrowDown');
    await waitFor(p, () => highlighted(p, 2), 'Down: the coder entry');
    await p.press('Enter');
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
    await p.evaluate(() => { window.sentSizes.length = 0; });
    await paste(essay);
    await waitFor(p, async () => fs.existsSync(path.join(reportsDir, 'PA-code.app')) && await highlighted(p, 2),
      'the report, and the menu back');
    const sent = await sentSizes();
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
  const p = await browser.open(address, DESKTOP);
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
  const p = await browser.open(`http://127.0.0.1:${refusing.address().port}/`, DESKTOP);
  try {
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
  const b = await engine.launch({ ratio: 1, javascript: false });
  try {
    const p = await b.open(address, DESKTOP);
    const text = await p.evaluate(() => document.body.innerText);
    assert.match(text, /needs JavaScript/);
    assert.match(text, /telnet client/);
    assert.doesNotMatch(text, /Connecting/, 'no promise of a connection');
  } finally {
    await b.close();
  }
});

test('when darerod ends, the page says so on the line under the terminal and connects again', async (t) => {
  assert.equal(await statusLine(page), null, 'no line while connected');
  await page.press('Escape');
  await waitFor(page, async () => (await statusLine(page)) !== null, 'Esc on the menu: the closing, then the end');
  assert.equal(await statusLine(page), 'The connection has ended. Connect again');
  // The button whole inside the line and the window, here and in a narrow phone's window.
  for (const viewport of [DESKTOP, { width: 280, height: 653 }, DESKTOP]) {
    const why = cannot(engineName, { window: viewport });
    if (why) {
      t.diagnostic(`${viewport.width} x ${viewport.height} not tried: ${why}`);
      continue;
    }
    await page.resize(viewport.width, viewport.height);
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
  await page.press('Enter');
  await sleep(500);
  assert.equal(await statusLine(page), 'The connection has ended. Connect again', 'Enter: still ended');
  for (let y = 1; y <= 25; ++y) assert.equal((await row(page, y)).text, last[y - 1], `Enter: row ${y} as it was`);
  await page.click('#reconnect');
  await waitFor(page, () => highlighted(page, 1), 'a fresh darerod, its menu on entry 1');
  assert.equal(await statusLine(page), null, 'the line gone again');
});

test('closing the page hangs up: its darerod ends', async (t) => {
  // The darerods of the sessions that ended before may still be closing their connections.
  const settling = Date.now();
  let callers = darerodsUnderServer();
  while (callers.length > 1 && Date.now() - settling < WAIT_MS) {
    await sleep(5);
    callers = darerodsUnderServer();
  }
  t.diagnostic(`the earlier sessions' darerods had ended ${Date.now() - settling} ms later`);
  assert.equal(callers.length, 1, `one darerod for the one page, not ${callers.join(', ')}`);
  await page.close();
  const closed = Date.now();
  while (darerodsUnderServer().includes(callers[0])) {
    assert.ok(Date.now() - closed < HANG_UP_MS, `darerod still runs ${HANG_UP_MS} ms after the page closed`);
    await sleep(5);
  }
  t.diagnostic(`darerod ended ${Date.now() - closed} ms after the page closed`);
});

