// The page's terminal: an 80 x 25 xterm.js in the VGA colours, joined to darerod's telnet
// service through the WebSocket bridge beside the page. Reads the socket through the telnet
// layer; the keys go back through it.
import { Terminal } from './xterm/xterm.js';
import { WebglAddon } from './xterm/addon-webgl.js';
import { newTelnet, telnetEncode, telnetReceive } from './telnet.js';

const COLUMNS = 80;
const ROWS = 25;
const FONT_SIZE = 16;                 // CSS pixels at scale 1: about the VGA's 16-line cell
const TERMINAL_TYPE = 'xterm-256color';  // tells darerod to paint in UTF-8
const BRIDGE_PATH = 'websocket';      // the bridge's path, beside the page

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

const screen = document.getElementById('screen');
const holder = document.getElementById('terminal');
const status = document.getElementById('status');
const statusText = document.getElementById('status-text');
const reconnect = document.getElementById('reconnect');
const encoder = new TextEncoder();

let socket = null;  // the open connection's WebSocket, or null

// ---- The picture ----

// The WebGL renderer draws the box and block glyphs itself, so no font can break the
// pictures; without WebGL2 the terminal falls back to its DOM renderer and the font.
function useWebgl() {
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    terminal.loadAddon(webgl);
  } catch (error) {
    console.warn('WebGL renderer unavailable, glyphs come from the font:', error);
  }
}

// The largest whole-number scale at which the terminal and the status line fit the window.
function fitWindow() {
  const drawn = terminal.element.querySelector('.xterm-screen');
  const width = drawn.offsetWidth;
  const height = drawn.offsetHeight;
  if (width === 0 || height === 0) return;
  const room = window.innerHeight - status.offsetHeight - 16;
  const scale = Math.max(1, Math.floor(Math.min(window.innerWidth / width, room / height)));
  holder.style.transform = `scale(${scale})`;
  screen.style.width = `${width * scale}px`;
  screen.style.height = `${height * scale}px`;
}

// ---- The connection ----

function showStatus(text) {
  statusText.textContent = text ?? '';
  status.hidden = text === null;
  reconnect.hidden = text === null;
}

function send(bytes) {
  if (socket !== null && socket.readyState === WebSocket.OPEN) socket.send(telnetEncode(bytes));
}

function bridgeAddress() {
  const url = new URL(BRIDGE_PATH, window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url;
}

// A fresh darerod for every connection: a clean screen and a fresh telnet record.
export function connect() {
  terminal.reset();
  const telnet = newTelnet({ terminalType: TERMINAL_TYPE, columns: COLUMNS, rows: ROWS });
  const ws = new WebSocket(bridgeAddress(), ['binary']);
  ws.binaryType = 'arraybuffer';
  let opened = false;
  ws.onopen = () => { opened = true; };
  ws.onmessage = (event) => {
    const { data, replies } = telnetReceive(telnet, new Uint8Array(event.data));
    if (data.length > 0) terminal.write(data);
    if (replies.length > 0) ws.send(replies);
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    showStatus(opened ? 'The connection has ended.' : 'Could not connect to the board.');
    reconnect.focus();
  };
  socket = ws;
  showStatus(null);
  terminal.focus();
}

// ---- Start ----

// Keys as a terminal sends them (arrows as CSI sequences, Esc, Enter as CR, Backspace as
// DEL), typed characters as UTF-8; the telnet layer doubles 255 and makes Enter CR NUL.
terminal.onData((text) => send(encoder.encode(text)));
terminal.onBinary((text) => send(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));

terminal.open(holder);
useWebgl();
fitWindow();
document.fonts.ready.then(fitWindow);
window.addEventListener('resize', fitWindow);
screen.addEventListener('click', () => terminal.focus());
reconnect.addEventListener('click', connect);
connect();
