// The page's terminal: an 80 x 25 xterm.js in the VGA colours, joined to darerod's telnet
// service through the WebSocket beside the page, fitted to the window, with the keys of a
// touch screen. Reads the socket through the telnet layer; the keys go back through it.
import { Terminal } from './xterm/xterm.js';
import { WebglAddon } from './xterm/addon-webgl.js';
import { newTelnet, telnetMessages, telnetReceive, telnetStart } from './telnet.js';
import { attachKeys, touchScreen } from './keys.js';
import { attachReader } from './reader.js';

const COLUMNS = 80;
const ROWS = 25;
const FONT_SIZE = 16;                 // CSS pixels before the terminal is fitted to the window
const MIN_FONT_SIZE = 4;              // the smallest the fitting goes, on the smallest screens
const MAX_FONT_SIZE = 96;             // the largest, on a wall
const FONT_STEP = 1 / 64;             // the fitting's step between font sizes, CSS pixels
const TERMINAL_TYPE = 'xterm-256color';  // tells darerod to paint in UTF-8
const SESSION_PATH = 'websocket';     // where darerod takes the WebSocket, beside the page

// The VGA text palette, in xterm.js's order of the ANSI colours. ANSI counts red before
// blue, where the VGA counts blue first, and ANSI yellow is the VGA's brown.
const VGA_THEME = {
  black: '#000000',          // VGA 0
  red: '#AA0000',            // VGA 4
  green: '#00AA00',          // VGA 2
  yellow: '#AA5500',         // VGA 6, brown
  blue: '#0000AA',           // VGA 1
  magenta: '#AA00AA',        // VGA 5
  cyan: '#00AAAA',           // VGA 3
  white: '#AAAAAA',          // VGA 7
  brightBlack: '#555555',    // VGA 8
  brightRed: '#FF5555',      // VGA 12
  brightGreen: '#55FF55',    // VGA 10
  brightYellow: '#FFFF55',   // VGA 14
  brightBlue: '#5555FF',     // VGA 9
  brightMagenta: '#FF55FF',  // VGA 13
  brightCyan: '#55FFFF',     // VGA 11
  brightWhite: '#FFFFFF',    // VGA 15
  background: '#000000',
  foreground: '#AAAAAA',
  cursor: '#AAAAAA',
  cursorAccent: '#000000',
};
const ANSI_COLOURS = [
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta',
  'brightCyan', 'brightWhite',
].map((name) => VGA_THEME[name]);

export const terminal = new Terminal({
  cols: COLUMNS,
  rows: ROWS,
  scrollback: 0,                      // a full-screen program: nothing scrolls off
  fontSize: FONT_SIZE,
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Consolas, Menlo, monospace',
  lineHeight: 1,
  letterSpacing: 0,
  customGlyphs: true,                 // boxes and blocks drawn by the renderer, not the font
  drawBoldTextInBrightColors: false,  // darerod sends bright colours as colours (90-97)
  minimumContrastRatio: 1,            // the palette exactly, never lightened
  cursorStyle: 'underline',           // the text-mode cursor, where darerod puts it
  cursorBlink: true,
  cursorInactiveStyle: 'underline',
  theme: VGA_THEME,
});

const stage = document.getElementById('stage');
const screen = document.getElementById('screen');
const holder = document.getElementById('terminal');
const status = document.getElementById('status');
const statusText = document.getElementById('status-text');
const reconnect = document.getElementById('reconnect');
const encoder = new TextEncoder();

let socket = null;   // the open connection's WebSocket, or null
let socketTelnet = null;  // its telnet record
let keys = null;     // the touch screen's key bar, once attached
export let renderer = 'dom';  // what draws the terminal's text: 'webgl' or 'dom'

// ---- The picture ----

// Whether the browser's device pixels agree with its pixel ratio: a ResizeObserver's
// device-pixel box of an element against its CSS size times devicePixelRatio. The WebGL
// renderer sizes its canvas by that box whenever the box reports, and draws by the ratio;
// where they differ (Chromium's emulated pixel ratios report CSS pixels in that box) the
// canvas is too small for the drawing and shows a magnified lower-left corner of it.
function devicePixelsAgree() {
  const probe = document.createElement('div');
  probe.style.cssText = 'position:absolute;left:0;top:0;width:100px;height:100px;visibility:hidden';
  document.body.append(probe);
  return new Promise((resolve) => {
    const done = (agree) => { observer?.disconnect(); probe.remove(); resolve(agree); };
    let observer = null;
    try {
      observer = new ResizeObserver((entries) => {
        const box = entries[0].devicePixelContentBoxSize?.[0];
        // Without the box the renderer keeps its own count of device pixels: they agree.
        done(box === undefined || Math.abs(box.inlineSize - 100 * window.devicePixelRatio) < 1);
      });
      observer.observe(probe, { box: 'device-pixel-content-box' });
    } catch {
      done(true);
    }
  });
}

// The WebGL renderer draws the text at the device's pixels. Without WebGL2, or where the
// browser's pixel counts disagree, the DOM renderer draws. Either way the glyph layer below
// draws the pictures' glyphs over it.
async function chooseRenderer() {
  if (typeof WebGL2RenderingContext === 'undefined' || !(await devicePixelsAgree())) return;
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => {
      webgl.dispose();
      renderer = 'dom';
      fitWindow();
    });
    terminal.loadAddon(webgl);
    renderer = 'webgl';
  } catch {
    renderer = 'dom';  // no WebGL2 context after all
  }
}

// The renderer's sizes, from the pinned xterm.js's render service: `device` the terminal's
// canvas and cell in device pixels (whole numbers with WebGL; with the DOM renderer the cell
// width is the font's advance, a fraction), `css` its box as xterm.js lays it out.
function renderSizes() {
  const { device, css } = terminal._core._renderService.dimensions;
  return { device, css };
}

// The terminal's box in CSS pixels, sized so that it is a whole number of device pixels each
// way. WebGL draws a whole number of device pixels, but xterm.js gives its canvas the nearest
// whole number of CSS pixels, which at a fractional ratio (1.5) scales the drawing by a
// fraction of a pixel and blurs every edge: the box is given the exact size instead. The DOM
// renderer lays its rows out in whole CSS pixels, whose device pixels are whole only at some
// font sizes (`exact`), which the fitting prefers.
function terminalBox() {
  const ratio = window.devicePixelRatio;
  const { device, css } = renderSizes();
  if (renderer === 'webgl') {
    return { width: device.canvas.width / ratio, height: device.canvas.height / ratio,
      pixels: { width: device.canvas.width, height: device.canvas.height }, exact: true };
  }
  const pixels = { width: css.canvas.width * ratio, height: css.canvas.height * ratio };
  const whole = (v) => Math.abs(v - Math.round(v)) < 1e-6;
  return { width: css.canvas.width, height: css.canvas.height, exact: whole(pixels.width) && whole(pixels.height),
    pixels: { width: Math.round(pixels.width), height: Math.round(pixels.height) } };
}

// ---- The glyph layer ----

// Neither renderer draws the pictures' glyphs on whole device pixels. The DOM renderer takes
// them from the font, whose lines and blocks stop short of the cell: a seam at every join,
// nicks along the double lines. The WebGL renderer draws them itself, but splits a cell at
// fractions of a pixel: at an odd cell height a half block shows a middle row of its two
// colours' average, and a line is as wide as the pixel ratio (1.5 pixels, blurred over three).
// This layer, a canvas over either renderer, draws the blocks, shades and box-drawing glyphs
// of code page 437 itself, each cell whole with its background, the cell's edges on device
// pixels it shares with its neighbours, and each line at the same pixels in every cell of its
// column or row, so that frames join and pictures meet as on the VGA.
const BLOCKS = {
  /* glyph   parts lit in the foreground colour: [left, top, right, bottom] of the cell */
  '█': [[0, 0, 1, 1]],
  '▀': [[0, 0, 1, 0.5]],
  '▄': [[0, 0.5, 1, 1]],
  '▌': [[0, 0, 0.5, 1]],
  '▐': [[0.5, 0, 1, 1]],
  '▖': [[0, 0.5, 0.5, 1]],
  '▗': [[0.5, 0.5, 1, 1]],
  '▘': [[0, 0, 0.5, 0.5]],
  '▝': [[0.5, 0, 1, 0.5]],
  '▙': [[0, 0, 0.5, 1], [0.5, 0.5, 1, 1]],
  '▚': [[0, 0, 0.5, 0.5], [0.5, 0.5, 1, 1]],
  '▛': [[0, 0, 1, 0.5], [0, 0.5, 0.5, 1]],
  '▜': [[0, 0, 1, 0.5], [0.5, 0.5, 1, 1]],
  '▞': [[0.5, 0, 1, 0.5], [0, 0.5, 0.5, 1]],
  '▟': [[0.5, 0, 1, 1], [0, 0.5, 0.5, 1]],
};
// The shades as 2 x 2 device-pixel patterns, 1 where the foreground is lit.
const SHADES = {
  '░': [1, 0, 0, 0],
  '▒': [1, 0, 0, 1],
  '▓': [0, 1, 1, 1],
};
// The box-drawing glyphs by their arms from the cell's middle: 0 none, 1 a single line,
// 2 a double one.
const BOXES = {
  /* glyph  up right down left */
  '│': [1, 0, 1, 0], '┤': [1, 0, 1, 1], '╡': [1, 0, 1, 2], '╢': [2, 0, 2, 1],
  '╖': [0, 0, 2, 1], '╕': [0, 0, 1, 2], '╣': [2, 0, 2, 2], '║': [2, 0, 2, 0],
  '╗': [0, 0, 2, 2], '╝': [2, 0, 0, 2], '╜': [2, 0, 0, 1], '╛': [1, 0, 0, 2],
  '┐': [0, 0, 1, 1], '└': [1, 1, 0, 0], '┴': [1, 1, 0, 1], '┬': [0, 1, 1, 1],
  '├': [1, 1, 1, 0], '─': [0, 1, 0, 1], '┼': [1, 1, 1, 1], '╞': [1, 2, 1, 0],
  '╟': [2, 1, 2, 0], '╚': [2, 2, 0, 0], '╔': [0, 2, 2, 0], '╩': [2, 2, 0, 2],
  '╦': [0, 2, 2, 2], '╠': [2, 2, 2, 0], '═': [0, 2, 0, 2], '╬': [2, 2, 2, 2],
  '╧': [1, 2, 0, 2], '╨': [2, 1, 0, 1], '╤': [0, 2, 1, 2], '╥': [0, 1, 2, 1],
  '╙': [2, 1, 0, 0], '╘': [1, 2, 0, 0], '╒': [0, 2, 1, 0], '╓': [0, 1, 2, 0],
  '╫': [2, 1, 2, 1], '╪': [1, 2, 1, 2], '┘': [1, 0, 0, 1], '┌': [0, 1, 1, 0],
};

// The lines of a box-drawing glyph in a cell of w x h device pixels, as [x0, y0, x1, y1]
// rectangles, each line `t` pixels thick; a double line is two with a gap of `t` between.
// Lines meet as the VGA's font draws them: a corner's outer lines meet at its outer corner
// and its inner ones at the inner; a line that ends at a double line on both sides of it (╤,
// ╢) stops at the nearer; lines of the same kind cross. Every position depends on the cell's
// width alone (vertical lines) or its height alone (horizontal ones), the same all along a
// column or a row: the lines join from cell to cell.
export function boxLines([up, right, down, left], w, h, t) {
  const band = (size, kind) => {
    const span = kind === 2 ? 3 * t : t;
    const start = Math.floor((size - span) / 2);
    return [start, start + span];
  };
  const vertical = Math.max(up, down);
  const horizontal = Math.max(left, right);
  const [vx0, vx1] = band(w, vertical || 1);
  const [hy0, hy1] = band(h, horizontal || 1);
  const rects = [];
  // Along one axis: from `low` arm to `high` arm, across the perpendicular structure [p0, p1)
  // whose arms are `before` and `after`; each line beside the perpendicular arm `beside`.
  const along = (low, high, size, p0, p1, perpendicular, bothSides, beside) => {
    const kind = Math.max(low, high);
    const meets = (kind === 2 && beside === 2) || (perpendicular === 2 && bothSides);
    if (low && high) return kind === 2 && beside === 2 ? [[0, p0 + t], [p1 - t, size]] : [[0, size]];
    if (high) return [[meets ? p1 - t : p0, size]];
    if (low) return [[0, meets ? p0 + t : p1]];
    return [];
  };
  if (horizontal) {
    const lines = horizontal === 2 ? [[hy0, up], [hy1 - t, down]] : [[hy0, 0]];
    for (const [y, beside] of lines) {
      for (const [x0, x1] of along(left, right, w, vx0, vx1, vertical, up && down, beside))
        rects.push([x0, y, x1, y + t]);
    }
  }
  if (vertical) {
    const lines = vertical === 2 ? [[vx0, left], [vx1 - t, right]] : [[vx0, 0]];
    for (const [x, beside] of lines) {
      for (const [y0, y1] of along(up, down, h, hy0, hy1, horizontal, left && right, beside))
        rects.push([x, y0, x + t, y1]);
    }
  }
  return rects;
}

let layer = null;  // { canvas, context, patterns, columns, rows, thickness } once the page is open

function startGlyphLayer() {
  const canvas = document.createElement('canvas');
  canvas.className = 'glyph-layer';
  canvas.style.cssText = 'position:absolute;left:0;top:0;pointer-events:none;z-index:2';
  terminal.element.querySelector('.xterm-screen').append(canvas);
  layer = { canvas, context: canvas.getContext('2d'), patterns: new Map(), columns: [], rows: [], thickness: 1 };
  terminal.onRender(({ start, end }) => drawGlyphs(start, end));
  // The cell under a shown cursor is left to the renderer, which draws the cursor.
  let cursorRow = 0;
  terminal.onCursorMove(() => {
    const row = terminal.buffer.active.cursorY;
    drawGlyphs(Math.min(row, cursorRow), Math.max(row, cursorRow));
    cursorRow = row;
  });
}

// The layer over the renderer's box, each cell's edges on the device pixels where the renderer
// puts them: its whole-pixel cells with WebGL, the nearest pixels to its CSS cells with the
// DOM renderer.
function sizeGlyphLayer(box) {
  const { canvas } = layer;
  canvas.style.width = `${box.width}px`;
  canvas.style.height = `${box.height}px`;
  canvas.width = box.pixels.width;
  canvas.height = box.pixels.height;
  const { device } = renderSizes();
  const edges = (count, cell) => Array.from({ length: count + 1 }, (_, i) => Math.round(i * cell));
  layer.columns = renderer === 'webgl' ? edges(COLUMNS, device.cell.width) : edges(COLUMNS, canvas.width / COLUMNS);
  layer.rows = renderer === 'webgl' ? edges(ROWS, device.cell.height) : edges(ROWS, canvas.height / ROWS);
  // The VGA's lines are one pixel of a 16-pixel cell.
  layer.thickness = Math.max(1, Math.min(Math.round(canvas.height / ROWS / 16), Math.floor(canvas.width / COLUMNS / 3)));
  layer.patterns.clear();
  drawGlyphs(0, ROWS - 1);
}

function cellColour(cell, part) {
  const fg = part === 'fg' ? !cell.isInverse() : cell.isInverse();
  const mode = fg ? [cell.isFgPalette(), cell.isFgRGB(), cell.getFgColor()]
    : [cell.isBgPalette(), cell.isBgRGB(), cell.getBgColor()];
  if (mode[0]) return ANSI_COLOURS[mode[2]] ?? VGA_THEME.foreground;
  if (mode[1]) return `#${mode[2].toString(16).padStart(6, '0')}`;
  return fg ? VGA_THEME.foreground : VGA_THEME.background;
}

function shadePattern(glyph, colour) {
  const key = glyph + colour;
  let pattern = layer.patterns.get(key);
  if (pattern === undefined) {
    const tile = document.createElement('canvas');
    tile.width = 2;
    tile.height = 2;
    const context = tile.getContext('2d');
    context.fillStyle = colour;
    SHADES[glyph].forEach((lit, i) => { if (lit) context.fillRect(i % 2, i >> 1, 1, 1); });
    pattern = layer.context.createPattern(tile, 'repeat');
    layer.patterns.set(key, pattern);
  }
  return pattern;
}

// Rows start to end (0-based): the cells of the layer's glyphs painted, every other cell
// cleared so that the renderer's own shows through.
function drawGlyphs(start, end) {
  if (layer === null || layer.columns.length === 0) return;
  const { canvas, context, columns, rows, thickness } = layer;
  const buffer = terminal.buffer.active;
  const cell = buffer.getNullCell();
  const cursorShown = !terminal._core.coreService.isCursorHidden;
  for (let y = Math.max(0, start); y <= Math.min(end, ROWS - 1); ++y) {
    const line = buffer.getLine(buffer.viewportY + y);
    const top = rows[y];
    const height = rows[y + 1] - top;
    context.clearRect(0, top, canvas.width, height);
    for (let x = 0; line && x < COLUMNS; ++x) {
      line.getCell(x, cell);
      const glyph = cell.getChars();
      if (!(glyph in BLOCKS) && !(glyph in SHADES) && !(glyph in BOXES)) continue;
      if (cursorShown && x === buffer.cursorX && y === buffer.cursorY) continue;
      const left = columns[x];
      const width = columns[x + 1] - left;
      context.fillStyle = cellColour(cell, 'bg');
      context.fillRect(left, top, width, height);
      const fg = cellColour(cell, 'fg');
      if (glyph in SHADES) {
        context.fillStyle = shadePattern(glyph, fg);
        context.fillRect(left, top, width, height);
        continue;
      }
      context.fillStyle = fg;
      const parts = glyph in BLOCKS
        ? BLOCKS[glyph].map(([l, t, r, b]) => [Math.round(l * width), Math.round(t * height),
          Math.round(r * width), Math.round(b * height)])
        : boxLines(BOXES[glyph], width, height, thickness);
      for (const [x0, y0, x1, y1] of parts) context.fillRect(left + x0, top + y0, x1 - x0, y1 - y0);
    }
  }
}

// ---- Fitting the window ----

// A 2D context to measure the font as xterm.js measures it (the advance and the font box of
// "W"), where the browser has the metrics; null where it has not.
const measure = (() => {
  try {
    const context = new OffscreenCanvas(1, 1).getContext('2d');
    return 'fontBoundingBoxAscent' in context.measureText('W') ? context : null;
  } catch {
    return null;
  }
})();

// The terminal's box at a font size, as the renderer will lay it out, without setting the font
// (a font change costs a renderer tens of milliseconds): the renderers' own rounding of the
// measured cell (lineHeight 1, no letter spacing). Where the font cannot be measured here, it
// is set and read back.
function boxAt(font) {
  if (measure === null) {
    if (terminal.options.fontSize !== font) terminal.options.fontSize = font;
    return terminalBox();
  }
  measure.font = `${font}px ${terminal.options.fontFamily}`;
  const metrics = measure.measureText('W');
  const ratio = window.devicePixelRatio;
  const cellHeight = Math.ceil((metrics.fontBoundingBoxAscent + metrics.fontBoundingBoxDescent) * ratio);
  if (renderer === 'webgl') {
    const pixels = { width: COLUMNS * Math.floor(metrics.width * ratio), height: ROWS * cellHeight };
    return { width: pixels.width / ratio, height: pixels.height / ratio, pixels, exact: true };
  }
  const css = { width: Math.round((COLUMNS * metrics.width * ratio) / ratio), height: Math.round((ROWS * cellHeight) / ratio) };
  const whole = (v) => Math.abs(v - Math.round(v)) < 1e-6;
  return { width: css.width, height: css.height, exact: whole(css.width * ratio) && whole(css.height * ratio),
    pixels: { width: Math.round(css.width * ratio), height: Math.round(css.height * ratio) } };
}

// The largest font size at which the whole terminal fits the stage, found afresh each time
// (the renderers round cells to pixels, so the size is not proportional to the font: a search
// from the last size would depend on the way the window got its size). Among sizes that fit,
// the DOM renderer takes one whose box is whole device pixels, a few steps below at most.
function fitWindow() {
  const room = { width: stage.clientWidth, height: stage.clientHeight };
  if (room.width === 0 || room.height === 0) return;
  const font = (step) => MIN_FONT_SIZE + step * FONT_STEP;
  const fits = (step) => {
    const box = boxAt(font(step));
    return box.width > 0 && box.width <= room.width && box.height <= room.height;
  };
  let low = 0;  // fits, or is the smallest there is
  let high = Math.round((MAX_FONT_SIZE - MIN_FONT_SIZE) / FONT_STEP) + 1;  // does not fit
  while (high - low > 1) {
    const middle = (low + high) >> 1;
    if (fits(middle)) low = middle;
    else high = middle;
  }
  let chosen = low;
  for (let step = low; step >= Math.max(0, low - EXACT_STEPS); --step) {
    if (boxAt(font(step)).exact) {
      chosen = step;
      break;
    }
  }
  const wanted = boxAt(font(chosen));
  if (terminal.options.fontSize !== font(chosen)) terminal.options.fontSize = font(chosen);
  const box = terminalBox();
  if (box.width !== wanted.width || box.height !== wanted.height)
    console.warn(`the terminal is ${box.width} x ${box.height}, not the ${wanted.width} x ${wanted.height} its font was measured for`);
  placeTerminal();
}

const EXACT_STEPS = 128;  // how far below the largest fit the search for a whole-pixel box goes

// The terminal's box at its exact size, centred in the stage with its origin on a device pixel.
function placeTerminal() {
  const box = terminalBox();
  const drawn = terminal.element.querySelector('.xterm-screen');
  for (const e of [drawn, ...drawn.querySelectorAll(':scope > canvas')]) {
    e.style.width = `${box.width}px`;
    e.style.height = `${box.height}px`;
  }
  screen.style.width = `${box.width}px`;
  screen.style.height = `${box.height}px`;
  screen.style.left = '0px';
  screen.style.top = '0px';
  const ratio = window.devicePixelRatio;
  const at = drawn.getBoundingClientRect();
  const snap = (v) => (Math.round(v * ratio) - v * ratio) / ratio;
  screen.style.left = `${snap(at.left)}px`;
  screen.style.top = `${snap(at.top)}px`;
  sizeGlyphLayer(box);
}

// Where the terminal's cells are, for whoever checks the picture: the renderer, the cell edges
// in device pixels from the terminal's origin, and the origin in CSS pixels.
export function cellGrid() {
  const at = terminal.element.querySelector('.xterm-screen').getBoundingClientRect();
  return { renderer, columns: [...layer.columns], rows: [...layer.rows], left: at.left, top: at.top,
    ratio: window.devicePixelRatio, thickness: layer.thickness };
}

// ---- The connection ----

// The line under the terminal: a text, with the button to connect again when `ended`;
// null hides it while the board is on the screen.
function showStatus(text, ended = false) {
  statusText.textContent = text ?? '';
  status.hidden = text === null;
  reconnect.hidden = !ended;
}

// A paste of any size goes whole: in as many messages as it needs.
function send(bytes) {
  if (socket === null || socket.readyState !== WebSocket.OPEN) return;
  for (const message of telnetMessages(socketTelnet, bytes)) socket.send(message);
}

function sessionAddress() {
  const url = new URL(SESSION_PATH, window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url;
}

// A fresh darerod for every connection: a clean screen and a fresh telnet record. The board
// is reached when its first bytes come; a connection that ends before that never reached it
// (refused, or a proxy whose way on is down).
export function connect() {
  terminal.reset();
  const telnet = newTelnet({ terminalType: TERMINAL_TYPE, columns: COLUMNS, rows: ROWS });
  const ws = new WebSocket(sessionAddress(), ['binary']);
  ws.binaryType = 'arraybuffer';
  let reached = false;
  ws.onopen = () => ws.send(telnetStart(telnet));
  ws.onmessage = (event) => {
    const { data, replies } = telnetReceive(telnet, new Uint8Array(event.data));
    if (data.length > 0) {
      terminal.write(data);
      if (!reached) showStatus(null);
      reached = true;
    }
    if (replies.length > 0) ws.send(replies);
  };
  // The last screen stays, and the focus where it was: a visitor still typing reconnects
  // nobody. Only the button connects again.
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    typedInForm = false;
    showStatus(reached ? 'The connection has ended.' : 'Could not connect to the board.', true);
  };
  socket = ws;
  socketTelnet = telnet;
  typedInForm = false;
  reader.reset();
  showStatus('Connecting to the board…');
  terminal.focus();
}

// ---- Leaving the page ----

// Whether leaving would lose a form half filled. The page cannot see which screen the program
// shows, but it sees the keys: text typed goes into a form's fields (the menu takes no text),
// and the arrows are the menu's alone (no field takes them), so a form is open, with something
// in it, from the first character typed until an arrow key or the connection's end.
let typedInForm = false;
const ARROWS = /^\x1b[[O][AB]$/;
function noteTyping(text) {
  if (ARROWS.test(text)) typedInForm = false;
  else if (/[^\x00-\x1f\x7f]/.test(text)) typedInForm = true;
}

window.addEventListener('beforeunload', (event) => {
  if (!typedInForm || socket === null) return;
  event.preventDefault();
  event.returnValue = '';  // the browser's own question; older engines want this set
});

// ---- Start ----

// A click or tap on the terminal: the keyboard's focus to the terminal, or on a touch screen
// to the key bar's field, which brings up the phone's keyboard.
function focusTerminal() {
  if (keys !== null) keys.focus();
  else terminal.focus();
}

function useTouchKeys() {
  const touch = touchScreen();
  document.documentElement.classList.toggle('touch', touch);
  if (touch && keys === null) {
    keys = attachKeys(document.getElementById('keys'), {
      input: (text) => terminal.input(text, true),
      applicationCursorKeys: () => terminal.modes.applicationCursorKeysMode,
    });
  }
  fitWindow();
}

// Keys as a terminal sends them (arrows as CSI sequences, Esc, Enter as CR, Backspace as
// DEL), typed characters as UTF-8; the telnet layer doubles 255, and makes Enter CR NUL
// until the page sends binary.
terminal.onData((text) => send(encoder.encode(text)));
terminal.onBinary((text) => send(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));

terminal.onData(noteTyping);
// Tab leaves the terminal, as it leaves any part of a page (the program takes no Tab): the
// key bar, the screen-reader switch and the button to connect again are reached by keyboard.
terminal.attachCustomKeyEventHandler((event) => event.key !== 'Tab');

terminal.open(holder);
startGlyphLayer();
const reader = attachReader(terminal, {
  screenRegion: document.getElementById('reader-screen'),
  news: document.getElementById('reader-news'),
  toggle: document.getElementById('reader'),
});
useTouchKeys();
document.fonts.ready.then(fitWindow);
// The stage's room changes with the window, a rotation, the phone's keyboard, the key bar or
// the line under the terminal: each is fitted afresh, once a frame at most.
let fitting = null;
new ResizeObserver(() => {
  fitting ??= requestAnimationFrame(() => {
    fitting = null;
    fitWindow();
  });
}).observe(stage);
// A change of the pixel ratio (a zoom, another screen) keeps the stage's CSS size.
window.addEventListener('resize', fitWindow);
window.matchMedia('(any-pointer: coarse)').addEventListener('change', useTouchKeys);
screen.addEventListener('click', focusTerminal);
reconnect.addEventListener('click', connect);
connect();
// The renderer is chosen once the browser has laid the page out, which a tab opened in the
// background does only when it is shown: the session does not wait for it.
export const rendererChosen = chooseRenderer().then(fitWindow);
