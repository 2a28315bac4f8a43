// The page's terminal: an 80 x 25 xterm.js in the VGA colours, joined to darerod's telnet
// service through the WebSocket beside the page, fitted to the window, with the keys of a
// touch screen. Reads the socket through the telnet layer; the keys go back through it.
import { Terminal } from './xterm/xterm.js';
import { WebglAddon } from './xterm/addon-webgl.js';
import { newTelnet, telnetMessages, telnetReceive, telnetStart } from './telnet.js';
import { attachKeys, touchScreen } from './keys.js';

const COLUMNS = 80;
const ROWS = 25;
const FONT_SIZE = 16;                 // CSS pixels before the terminal is fitted to the window
const MIN_FONT_SIZE = 4;              // the smallest the fitting goes, on the smallest screens
const MAX_FONT_SIZE = 96;             // the largest, on a wall
const FONT_STEP = 0.125;              // the fitting's step between font sizes, CSS pixels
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
export let renderer = 'dom';  // what draws the terminal: 'webgl', or 'dom' with the block layer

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

// The WebGL renderer draws the box and block glyphs itself, at the device's pixels. Without
// WebGL2, or where the browser's pixel counts disagree, the DOM renderer draws, with the
// block layer below over its block glyphs.
async function chooseRenderer() {
  if (typeof WebGL2RenderingContext === 'undefined' || !(await devicePixelsAgree())) {
    useBlockLayer();
    return;
  }
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => {
      webgl.dispose();
      useBlockLayer();
    });
    terminal.loadAddon(webgl);
    renderer = 'webgl';
  } catch {
    useBlockLayer();  // no WebGL2 context after all
  }
}

// ---- The block layer ----

// The DOM renderer takes the block glyphs from the font, which leaves thin seams between
// cells (glyphs that stop short of the cell, cells at fractional pixels). This layer draws
// the blocks and shades of code page 437 over it on a canvas, each cell's edges on whole
// device pixels shared with its neighbours, so the pictures join as on the VGA.
const BLOCKS = {
  /* glyph   parts lit in the foreground colour: [left, top, right, bottom] of the cell */
  '█': [[0, 0, 1, 1]],
  '▀': [[0, 0, 1, 0.5]],
  '▄': [[0, 0.5, 1, 1]],
  '▌': [[0, 0, 0.5, 1]],
  '▐': [[0.5, 0, 1, 1]],
};
// The shades as 2 x 2 device-pixel patterns, 1 where the foreground is lit.
const SHADES = {
  '░': [1, 0, 0, 0],
  '▒': [1, 0, 0, 1],
  '▓': [0, 1, 1, 1],
};

let blockLayer = null;  // { canvas, context, patterns }, while the DOM renderer draws

function useBlockLayer() {
  if (blockLayer !== null) return;
  renderer = 'dom';
  const canvas = document.createElement('canvas');
  canvas.className = 'block-layer';
  canvas.style.cssText = 'position:absolute;left:0;top:0;pointer-events:none;z-index:2';
  terminal.element.querySelector('.xterm-screen').append(canvas);
  blockLayer = { canvas, context: canvas.getContext('2d'), patterns: new Map() };
  terminal.onRender(({ start, end }) => drawBlocks(start, end));
  sizeBlockLayer();
}

function sizeBlockLayer() {
  if (blockLayer === null) return;
  const drawn = terminal.element.querySelector('.xterm-screen');
  const { canvas } = blockLayer;
  canvas.style.width = `${drawn.offsetWidth}px`;
  canvas.style.height = `${drawn.offsetHeight}px`;
  canvas.width = Math.round(drawn.offsetWidth * window.devicePixelRatio);
  canvas.height = Math.round(drawn.offsetHeight * window.devicePixelRatio);
  blockLayer.patterns.clear();
  drawBlocks(0, ROWS - 1);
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
  let pattern = blockLayer.patterns.get(key);
  if (pattern === undefined) {
    const tile = document.createElement('canvas');
    tile.width = 2;
    tile.height = 2;
    const context = tile.getContext('2d');
    context.fillStyle = colour;
    SHADES[glyph].forEach((lit, i) => { if (lit) context.fillRect(i % 2, i >> 1, 1, 1); });
    pattern = blockLayer.context.createPattern(tile, 'repeat');
    blockLayer.patterns.set(key, pattern);
  }
  return pattern;
}

// Rows start to end (0-based): the block and shade cells painted, every other cell cleared
// so that the DOM renderer's own shows through.
function drawBlocks(start, end) {
  const { canvas, context } = blockLayer;
  const edgeX = (x) => Math.round((x * canvas.width) / COLUMNS);
  const edgeY = (y) => Math.round((y * canvas.height) / ROWS);
  const buffer = terminal.buffer.active;
  const cell = buffer.getNullCell();
  for (let y = start; y <= end; ++y) {
    const line = buffer.getLine(buffer.viewportY + y);
    const top = edgeY(y);
    const height = edgeY(y + 1) - top;
    context.clearRect(0, top, canvas.width, height);
    for (let x = 0; line && x < COLUMNS; ++x) {
      line.getCell(x, cell);
      const glyph = cell.getChars();
      if (!(glyph in BLOCKS) && !(glyph in SHADES)) continue;
      const left = edgeX(x);
      const width = edgeX(x + 1) - left;
      context.fillStyle = cellColour(cell, 'bg');
      context.fillRect(left, top, width, height);
      context.fillStyle = glyph in SHADES ? shadePattern(glyph, cellColour(cell, 'fg'))
        : cellColour(cell, 'fg');
      for (const [l, t, r, b] of BLOCKS[glyph] ?? [[0, 0, 1, 1]]) {
        const x0 = left + Math.round(l * width);
        const y0 = top + Math.round(t * height);
        context.fillRect(x0, y0, left + Math.round(r * width) - x0, top + Math.round(b * height) - y0);
      }
    }
  }
}

// ---- Fitting the window ----

function terminalSize() {
  const drawn = terminal.element.querySelector('.xterm-screen');
  return { width: drawn.offsetWidth, height: drawn.offsetHeight };
}

// The largest font size at which the whole terminal fits the stage. The renderers make every
// cell a whole number of device pixels, so the size is not quite proportional to the font:
// from the proportional estimate, smaller steps until it fits.
function fitWindow() {
  const room = { width: stage.clientWidth, height: stage.clientHeight };
  let size = terminalSize();
  if (room.width === 0 || room.height === 0 || size.width === 0 || size.height === 0) return;
  const estimate = terminal.options.fontSize *
    Math.min(room.width / size.width, room.height / size.height);
  let font = Math.min(MAX_FONT_SIZE, Math.floor(estimate / FONT_STEP) * FONT_STEP);
  for (;;) {
    font = Math.max(MIN_FONT_SIZE, font);
    if (terminal.options.fontSize !== font) terminal.options.fontSize = font;
    size = terminalSize();
    if ((size.width <= room.width && size.height <= room.height) || font === MIN_FONT_SIZE) break;
    font -= FONT_STEP;
  }
  screen.style.width = `${size.width}px`;
  screen.style.height = `${size.height}px`;
  sizeBlockLayer();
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
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    showStatus(reached ? 'The connection has ended.' : 'Could not connect to the board.', true);
    reconnect.focus();
  };
  socket = ws;
  socketTelnet = telnet;
  showStatus('Connecting to the board…');
  terminal.focus();
}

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

terminal.open(holder);
useTouchKeys();
document.fonts.ready.then(fitWindow);
window.addEventListener('resize', fitWindow);
window.matchMedia('(any-pointer: coarse)').addEventListener('change', useTouchKeys);
screen.addEventListener('click', focusTerminal);
reconnect.addEventListener('click', connect);
connect();
// The renderer is chosen once the browser has laid the page out, which a tab opened in the
// background does only when it is shown: the session does not wait for it.
export const rendererChosen = chooseRenderer().then(fitWindow);
