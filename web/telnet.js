// The client's side of telnet for the page: takes commands and subnegotiations out of what
// darerod sends, answers its option requests, tells it the terminal type and the window size,
// and makes the keys into telnet data. Works on one Telnet record, fed one message at a time.

// ---- Bytes of the protocol (RFC 854 and the option RFCs) ----

export const NUL = 0;
export const CR = 13;
export const LF = 10;
export const SE = 240;    // end of subnegotiation
export const SB = 250;    // start of subnegotiation
export const WILL = 251;  // sender will (or does) use an option on its side
export const WONT = 252;  // sender will not (or no longer does)
export const DO = 253;    // sender asks the receiver to use an option
export const DONT = 254;  // sender asks the receiver not to use it
export const IAC = 255;   // interpret as command

export const OPTION_BINARY = 0;          // RFC 856
export const OPTION_ECHO = 1;            // RFC 857
export const OPTION_SUPPRESS_GA = 3;     // RFC 858
export const OPTION_TERMINAL_TYPE = 24;  // RFC 1091
export const OPTION_WINDOW_SIZE = 31;    // RFC 1073, NAWS

const TERMINAL_TYPE_IS = 0;    // RFC 1091: we name our terminal
const TERMINAL_TYPE_SEND = 1;  // RFC 1091: the server asks for the name

// The most bytes of one subnegotiation kept (the option byte and its parameters), as in
// darerod's own parser; a longer one is dropped whole at its IAC SE.
export const SUBNEGOTIATION_CAPACITY = 64;

// What the page agrees to on each side; every other option is refused. The program echoes
// and draws every typed character itself, both sides send 8-bit data without go-ahead, and
// the page tells its terminal type and its fixed window.
// "us": the server sends DO, we answer WILL; "him": the server sends WILL, we answer DO.
const OPTIONS = [
  /* option                    us         him */
  { code: OPTION_BINARY,        us: true,  him: true  },
  { code: OPTION_ECHO,          us: false, him: true  },
  { code: OPTION_SUPPRESS_GA,   us: true,  him: true  },
  { code: OPTION_TERMINAL_TYPE, us: true,  him: false },
  { code: OPTION_WINDOW_SIZE,   us: true,  him: false },
];

// ---- The record ----

// The parser's states: between commands, after IAC, after IAC and a verb (the option comes),
// inside IAC SB ... IAC SE, and after an IAC inside it (SE ends it, IAC is a 255 in it).
const State = Object.freeze({
  DATA: 'data', IAC: 'iac', WILL: 'will', WONT: 'wont', DO: 'do', DONT: 'dont',
  SB: 'sb', SB_IAC: 'sb-iac',
});

// A fresh connection's telnet: every option off on both sides, nothing refused yet.
export function newTelnet({ terminalType = 'xterm-256color', columns = 80, rows = 25 } = {}) {
  return {
    terminalType,              // the name told on SB TERMINAL-TYPE SEND, printable ASCII
    columns,                   // the window width told with NAWS, 1-65535
    rows,                      // the window height told with NAWS, 1-65535
    state: State.DATA,         // the parser's state; it carries over from one message to the next
    sub: [],                   // the subnegotiation so far: option byte, parameters, 255s undoubled
    subTooLong: false,         // more than SUBNEGOTIATION_CAPACITY bytes came: dropped at IAC SE
    us: new Map(),             // option code -> true while enabled on our side
    him: new Map(),            // option code -> true while enabled on the server's side
    refusedUs: new Set(),      // options whose DO we refused: refused once, then ignored
    refusedHim: new Set(),     // options whose WILL we refused
    offered: new Set(),        // options whose WILL we sent unasked, their DO or DONT awaited
  };
}

// What the page offers as soon as it connects: its terminal type and its window size. The
// server's DO of each crosses them on the way, so its SEND comes a round trip sooner than
// after an answer to its DO, and the first screen with it.
export function telnetStart(telnet) {
  const offers = [];
  for (const code of [OPTION_TERMINAL_TYPE, OPTION_WINDOW_SIZE]) {
    telnet.offered.add(code);
    offers.push(IAC, WILL, code);
  }
  return Uint8Array.from(offers);
}

// ---- Negotiation ----

function wanted(code, side) {
  const option = OPTIONS.find((o) => o.code === code);
  return option !== undefined && option[side];
}

function sendWindowSize(telnet, replies) {
  const size = [telnet.columns >> 8, telnet.columns & 0xff, telnet.rows >> 8, telnet.rows & 0xff];
  replies.push(IAC, SB, OPTION_WINDOW_SIZE, ...doubled(size), IAC, SE);
}

// A request to enable an option: agreed when wanted, refused once otherwise. A request for the
// state the side is already in gets no answer, which is what ends every exchange (RFC 1143).
function requestOn(telnet, code, side, replies) {
  const enabled = side === 'us' ? telnet.us : telnet.him;
  const refused = side === 'us' ? telnet.refusedUs : telnet.refusedHim;
  if (enabled.get(code)) return;
  if (side === 'us' && telnet.offered.delete(code)) {
    // The answer to our own offer: agreed, with no WILL again (RFC 1143).
    enabled.set(code, true);
    if (code === OPTION_WINDOW_SIZE) sendWindowSize(telnet, replies);
    return;
  }
  if (wanted(code, side)) {
    enabled.set(code, true);
    replies.push(IAC, side === 'us' ? WILL : DO, code);
    if (side === 'us' && code === OPTION_WINDOW_SIZE) sendWindowSize(telnet, replies);
  } else if (!refused.has(code)) {
    refused.add(code);
    replies.push(IAC, side === 'us' ? WONT : DONT, code);
  }
}

// A request to disable an option: always honoured, answered only when it was on.
function requestOff(telnet, code, side, replies) {
  const enabled = side === 'us' ? telnet.us : telnet.him;
  if (side === 'us' && telnet.offered.delete(code)) return;  // our offer refused: it stays off
  if (!enabled.get(code)) return;
  enabled.delete(code);
  replies.push(IAC, side === 'us' ? WONT : DONT, code);
}

// ---- Subnegotiations ----

function finishSubnegotiation(telnet, replies) {
  const s = telnet.sub;
  if (telnet.subTooLong || s.length === 0) return;
  if (s[0] === OPTION_TERMINAL_TYPE && s[1] === TERMINAL_TYPE_SEND &&
      telnet.us.get(OPTION_TERMINAL_TYPE)) {
    const name = Array.from(telnet.terminalType, (c) => c.charCodeAt(0) & 0x7f);
    replies.push(IAC, SB, OPTION_TERMINAL_TYPE, TERMINAL_TYPE_IS, ...doubled(name), IAC, SE);
  }
}

function keepSubByte(telnet, b) {
  if (telnet.sub.length === SUBNEGOTIATION_CAPACITY) telnet.subTooLong = true;
  else telnet.sub.push(b);
}

// ---- The parser ----

// The byte after IAC. Returns the data byte 255 for IAC IAC, otherwise -1.
function receiveCommand(telnet, b) {
  telnet.state = State.DATA;
  switch (b) {
    case IAC: return IAC;
    case WILL: telnet.state = State.WILL; break;
    case WONT: telnet.state = State.WONT; break;
    case DO: telnet.state = State.DO; break;
    case DONT: telnet.state = State.DONT; break;
    case SB:
      telnet.sub = [];
      telnet.subTooLong = false;
      telnet.state = State.SB;
      break;
    default: break;  // NOP, DM, GA, AYT and the rest: nothing to show or answer
  }
  return -1;
}

// One byte from the server: returns the byte to show (0-255), or -1 when it is protocol.
function receiveByte(telnet, b, replies) {
  switch (telnet.state) {
    case State.DATA:
      if (b !== IAC) return b;
      telnet.state = State.IAC;
      return -1;
    case State.IAC:
      return receiveCommand(telnet, b);
    case State.WILL: requestOn(telnet, b, 'him', replies); break;
    case State.WONT: requestOff(telnet, b, 'him', replies); break;
    case State.DO: requestOn(telnet, b, 'us', replies); break;
    case State.DONT: requestOff(telnet, b, 'us', replies); break;
    case State.SB:
      if (b === IAC) telnet.state = State.SB_IAC;
      else keepSubByte(telnet, b);
      return -1;
    case State.SB_IAC:
      if (b === SE) {
        finishSubnegotiation(telnet, replies);
      } else if (b === IAC) {
        keepSubByte(telnet, IAC);
        telnet.state = State.SB;
        return -1;
      } else {
        // The subnegotiation broke off without its SE: it is dropped, and the byte is the
        // command its IAC began.
        return receiveCommand(telnet, b);
      }
      break;
  }
  telnet.state = State.DATA;
  return -1;
}

// ---- Public ----

// One WebSocket message from the server. A command or subnegotiation may be split across
// messages: the state carries over. Returns the bytes to show and the replies to send.
export function telnetReceive(telnet, bytes) {
  const data = [];
  const replies = [];
  for (const b of bytes) {
    const shown = receiveByte(telnet, b, replies);
    if (shown >= 0) data.push(shown);
  }
  return { data: Uint8Array.from(data), replies: Uint8Array.from(replies) };
}

// Every 255 of the data doubled, so it is not taken for a command.
function doubled(bytes) {
  const out = [];
  for (const b of bytes) {
    out.push(b);
    if (b === IAC) out.push(IAC);
  }
  return out;
}

// Whether the page sends binary data: its WILL BINARY agreed. RFC 856 negotiates each
// direction on its own, and in binary there is no end-of-line rule (RFC 1123, 3.2.7).
export function sendsBinary(telnet) {
  return telnet.us.get(OPTION_BINARY) === true;
}

// Keys as telnet data: every 255 doubled; outside binary, a CR not followed by LF (Enter) sent
// as CR NUL, so the server does not take it together with the next key (RFC 854). In binary
// Enter is a CR alone, and a key after it is a key of its own.
export function telnetEncode(bytes, binary = false) {
  return encodeInMessages(bytes, binary, Infinity)[0] ?? new Uint8Array(0);
}

// The most bytes of one message the page sends: the server takes up to 64 KiB in one and
// closes the connection on a longer one, so a large paste goes in several, well under it.
export const MESSAGE_BYTES = 16 * 1024;

// Keys as the messages that carry them, in order: telnetEncode's bytes in messages of at most
// `limit` bytes each, a 255 and its double, or a CR and its NUL, never apart. The server reads
// the messages as one stream.
export function telnetMessages(telnet, bytes, limit = MESSAGE_BYTES) {
  return encodeInMessages(bytes, sendsBinary(telnet), limit);
}

function encodeInMessages(bytes, binary, limit) {
  const messages = [];
  let out = [];
  for (let i = 0; i < bytes.length; ++i) {
    const b = bytes[i];
    const second = b === IAC ? IAC : b === CR && !binary && bytes[i + 1] !== LF ? NUL : -1;
    if (out.length > 0 && out.length + (second < 0 ? 1 : 2) > limit) {
      messages.push(Uint8Array.from(out));
      out = [];
    }
    out.push(b);
    if (second >= 0) out.push(second);
  }
  if (out.length > 0) messages.push(Uint8Array.from(out));
  return messages;
}
