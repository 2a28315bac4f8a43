// The keys of a touch screen: a bar of buttons for the keys a phone's keyboard lacks (the
// arrows, Esc) and the ones the screens ask for, and a text field that brings up the phone's
// keyboard and hands what is typed there to the terminal, as a terminal's keyboard would.

const ESC = '\x1b';
const PRESSED_MS = 150;  // how long a key of the bar lights up when tapped

// What each key of the bar sends: the bytes xterm.js sends for the key itself. The arrows
// follow the terminal's cursor-key mode (CSI in normal mode, SS3 in application mode).
const KEYS = {
  /* key          normal      application */
  up:        { normal: `${ESC}[A`, application: `${ESC}OA` },
  down:      { normal: `${ESC}[B`, application: `${ESC}OB` },
  enter:     { normal: '\r', application: '\r' },
  escape:    { normal: ESC, application: ESC },
  backspace: { normal: '\x7f', application: '\x7f' },
};

// The keys of a hardware keyboard typed into the field, by their KeyboardEvent.key.
const FIELD_KEYS = {
  ArrowUp: 'up', ArrowDown: 'down', Enter: 'enter', Escape: 'escape', Backspace: 'backspace',
};

export function keyBytes(key, applicationCursorKeys) {
  const k = KEYS[key];
  return applicationCursorKeys ? k.application : k.normal;
}

// True on a device with a touch screen: it gets the bar. A mouse and a keyboard do without.
export function touchScreen() {
  return navigator.maxTouchPoints > 0 || window.matchMedia('(any-pointer: coarse)').matches;
}

// The field keeps nothing: what is typed goes to the terminal as soon as it is final, and the
// field is emptied. Text being composed (a word the keyboard may still change, an accent on
// its way) stays in the field, where the visitor sees it, until the keyboard commits it.
function attachField(field, type, press) {
  let composing = false;
  const flush = () => {
    if (composing || field.value === '') return;
    const text = field.value;
    field.value = '';
    type(text);
  };
  field.addEventListener('compositionstart', () => { composing = true; });
  field.addEventListener('compositionend', () => { composing = false; flush(); });
  field.addEventListener('input', (event) => { if (!event.isComposing) flush(); });
  // With the field empty a deletion has nothing to take: it is the terminal's Backspace.
  field.addEventListener('beforeinput', (event) => {
    if (event.inputType === 'deleteContentBackward' && !composing && field.value === '') {
      event.preventDefault();
      press('backspace');
    }
  });
  field.addEventListener('keydown', (event) => {
    if (event.isComposing || event.keyCode === 229) return;  // the keyboard is composing
    const key = FIELD_KEYS[event.key];
    if (key === undefined || (key === 'backspace' && field.value !== '')) return;
    event.preventDefault();
    press(key);
  });
}

// Joins the bar's buttons and field to the terminal. `input(text)` hands text to the terminal
// as typed by the user; `applicationCursorKeys()` tells the terminal's cursor-key mode.
export function attachKeys(bar, { input, applicationCursorKeys }) {
  const field = bar.querySelector('#typing');
  const press = (key) => input(keyBytes(key, applicationCursorKeys()));
  for (const button of bar.querySelectorAll('button[data-key]')) {
    // A tap on a key leaves the focus where it was, so the phone's keyboard stays up.
    button.addEventListener('pointerdown', (event) => event.preventDefault());
    button.addEventListener('click', () => {
      press(button.dataset.key);
      // A touch screen's :active state may outlast the tap: the key lights for a moment.
      button.classList.add('pressed');
      setTimeout(() => button.classList.remove('pressed'), PRESSED_MS);
    });
  }
  const keyboard = bar.querySelector('#keyboard');
  keyboard.addEventListener('pointerdown', (event) => event.preventDefault());
  // A focus that the field already has brings up no keyboard: it is taken and given again.
  const focus = () => {
    field.blur();
    field.focus();
  };
  keyboard.addEventListener('click', focus);
  attachField(field, input, press);
  return { focus };
}
