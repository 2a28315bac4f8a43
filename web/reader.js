// The screen for a visitor who cannot see it: in screen-reader mode the terminal's words are
// kept in a region that assistive technology reads (the terminal's own rows are pictures to
// it), and what changes on the screen is said in a live region as it changes: a new screen's
// words, the entry that is highlighted, the question the cursor has come to, and what is
// typed or taken back in the field.

const SETTLE_MS = 120;    // a screen is read once the program has drawn it, this long after its first bytes
const NEWS_KEPT = 8;      // the live region's last few items
const NEW_SCREEN_ROWS = 3;  // this many rows of other words make it another screen
const STORED = 'darerod.screen-reader';

// Cells of the pictures, which have no words: the blocks, shades and box-drawing glyphs.
const PICTURE = /[\u2500-\u259f\u00b7]/;
const WORD = /[\p{L}\p{N}]{2}/u;
const ENTRY = /[\p{L}\p{N}]{3}/u;  // a highlight has a word, not a glyph or two of a picture
const LETTER = /[\p{L}\p{N}]/u;

// The words of one row: its runs of text between picture cells, each with its first column,
// the fields' placeholder dots and empty brackets left out.
function segments(chars) {
  const found = [];
  let start = -1;
  for (let x = 0; x <= chars.length; ++x) {
    const text = x < chars.length && !PICTURE.test(chars[x]);
    if (text && start < 0) start = x;
    if (!text && start >= 0) {
      const words = clean(chars.slice(start, x).join(''));
      if (WORD.test(words)) found.push({ x: start, words });
      start = -1;
    }
  }
  return found;
}

function clean(text) {
  return text.replace(/\.{2,}/g, ' ').replace(/\[\s*\]/g, ' ').replace(/\[\s+/g, '[').replace(/\s+\]/g, ']')
    .replace(/\s+/g, ' ').trim();
}

// What the screen says now: its rows' words, the highlighted words (text on a coloured
// background, as a menu shows its chosen entry), the cursor, and each row's characters.
function readScreen(terminal) {
  const buffer = terminal.buffer.active;
  const cell = buffer.getNullCell();
  const rows = [];
  const lines = [];
  let highlighted = null;
  for (let y = 0; y < terminal.rows; ++y) {
    const line = buffer.getLine(buffer.viewportY + y);
    const chars = [];
    let run = null;  // the current run of letters on one coloured background
    for (let x = 0; x < terminal.cols; ++x) {
      line?.getCell(x, cell);
      const c = (line && cell.getChars()) || ' ';
      chars.push(c);
      const background = cell.isInverse() ? 'inverse' : cell.isBgDefault() || (cell.isBgPalette() && cell.getBgColor() === 0)
        ? null : `${cell.getBgColor()}`;
      if (background !== null && !PICTURE.test(c) && (run === null || run.background === background)) {
        run ??= { background, text: '' };
        run.text += c;
      } else {
        if (run !== null && highlighted === null && ENTRY.test(run.text)) highlighted = clean(run.text);
        run = null;
      }
    }
    if (run !== null && highlighted === null && ENTRY.test(run.text)) highlighted = clean(run.text);
    rows.push(chars);
    lines.push(segments(chars).map((s) => s.words).join('  '));
  }
  return { rows, lines, highlighted, cursor: { x: buffer.cursorX, y: buffer.cursorY } };
}

// The question at the cursor: the words left of it back to the picture, the field's bracket
// parting the label from what has been typed.
function question(screen) {
  const { x, y } = screen.cursor;
  const chars = screen.rows[y];
  let start = x;
  while (start > 0 && !PICTURE.test(chars[start - 1])) --start;
  const text = chars.slice(start, x).join('');
  const open = text.lastIndexOf('[');
  if (open < 0) return { label: clean(text), typed: '' };
  const label = text.slice(0, open);
  return { label: clean(label.slice(label.lastIndexOf(']') + 1)), typed: text.slice(open + 1).trimEnd() };
}

function sayQuestion({ label, typed }) {
  if (!LETTER.test(label)) return typed;
  return typed === '' ? label : `${label}: ${typed}`;
}

// Joins the reader to the terminal: `screenRegion` gets the screen's words, `news` (a live
// region) what changes, `toggle` (a button) switches the mode, remembered on this browser.
export function attachReader(terminal, { screenRegion, news, toggle }) {
  let on = false;
  let last = null;     // the screen as last read
  let pending = null;  // the timer of the next read
  const say = (text) => {
    if (!text) return;
    const item = document.createElement('p');
    item.textContent = text;
    news.append(item);
    while (news.childElementCount > NEWS_KEPT) news.firstElementChild.remove();
  };
  const show = (screen) => {
    screenRegion.replaceChildren(...screen.lines.filter((l) => l !== '').map((l) => {
      const p = document.createElement('p');
      p.textContent = l === screen.highlighted || l.includes(screen.highlighted ?? '\0') ? `${l} (selected)` : l;
      return p;
    }));
  };
  const read = () => {
    pending = null;
    if (!on) return;
    const now = readScreen(terminal);
    show(now);
    const changed = last === null ? terminal.rows
      : now.lines.filter((l, y) => l !== last.lines[y]).length;
    const asked = question(now);
    if (changed >= NEW_SCREEN_ROWS) {
      say(now.lines.filter((l) => l !== '').join('\n'));
      if (now.highlighted) say(`${now.highlighted}, selected`);
      else say(sayQuestion(asked));
    } else if (now.highlighted) {
      // A menu: its cursor is no field's.
      if (now.highlighted !== last.highlighted) say(`${now.highlighted}, selected`);
    } else if (now.cursor.y !== last.cursor.y) {
      say(sayQuestion(asked));
    } else if (now.cursor.x > last.cursor.x) {
      say(now.rows[now.cursor.y].slice(last.cursor.x, now.cursor.x).join(''));
    } else if (now.cursor.x < last.cursor.x) {
      const gone = last.rows[last.cursor.y].slice(now.cursor.x, last.cursor.x).join('');
      say(`${gone.trim() || 'space'} deleted`);
    }
    last = now;
  };
  const schedule = () => {
    if (on && pending === null) pending = setTimeout(read, SETTLE_MS);
  };
  terminal.onWriteParsed(schedule);
  const set = (value) => {
    on = value;
    toggle.setAttribute('aria-pressed', String(on));
    screenRegion.hidden = !on;
    news.hidden = !on;
    try {
      if (on) localStorage.setItem(STORED, 'on');
      else localStorage.removeItem(STORED);
    } catch {
      // storage refused (a private window): the mode lasts for this page
    }
    last = null;
    news.replaceChildren();
    screenRegion.replaceChildren();
    schedule();
  };
  toggle.addEventListener('click', () => set(!on));
  let stored = null;
  try {
    stored = localStorage.getItem(STORED);
  } catch {
    // no storage: the mode starts off
  }
  set(stored === 'on');
  return {
    // A new connection's first screen is read whole.
    reset: () => { last = null; },
  };
}
