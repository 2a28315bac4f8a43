// The page's telnet layer against what darerod sends: each negotiation, the data taken out
// of the commands, sequences split across messages, 255 doubled, the subnegotiation bound,
// Enter outside binary and in it, and keys cut into messages under the server's limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CR, DO, DONT, IAC, LF, NUL, SB, SE, WILL, WONT,
  OPTION_BINARY as BINARY, OPTION_ECHO as ECHO, OPTION_SUPPRESS_GA as SGA,
  OPTION_TERMINAL_TYPE as TTYPE, OPTION_WINDOW_SIZE as NAWS,
  MESSAGE_BYTES, SUBNEGOTIATION_CAPACITY, newTelnet, sendsBinary, telnetEncode, telnetMessages,
  telnetReceive, telnetStart,
} from '../telnet.js';

const NOP = 241;
const GA = 249;
const SEND = 1;
const IS = 0;
const UNKNOWN = 99;  // an option nobody here knows
const ascii = (text) => Array.from(text, (c) => c.charCodeAt(0));
const TTYPE_SEND = [IAC, SB, TTYPE, SEND, IAC, SE];
const TTYPE_IS = [IAC, SB, TTYPE, IS, ...ascii('xterm-256color'), IAC, SE];
const NAWS_80_25 = [IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE];
// What darerod offers when a caller connects, in its order.
const DAREROD_START = [
  IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, BINARY, IAC, DO, BINARY,
  IAC, DO, NAWS, IAC, DO, TTYPE,
];

// Feeds the messages one after the other to one connection, after the page's own offers
// when `start` is set; returns all shown bytes and all replies (the offers first).
function feed(messages, options, start = false) {
  const telnet = newTelnet(options);
  const data = [];
  const replies = start ? [...telnetStart(telnet)] : [];
  for (const message of messages) {
    const out = telnetReceive(telnet, Uint8Array.from(message));
    data.push(...out.data);
    replies.push(...out.replies);
  }
  return { data, replies };
}

// One message after another from the server, what the page shows and what it answers.
const cases = [
  { why: 'DO TTYPE: WILL TTYPE', messages: [[IAC, DO, TTYPE]], data: [], replies: [IAC, WILL, TTYPE] },
  { why: 'SB TTYPE SEND after DO TTYPE: the name', messages: [[IAC, DO, TTYPE], TTYPE_SEND],
    data: [], replies: [IAC, WILL, TTYPE, ...TTYPE_IS] },
  { why: 'SB TTYPE SEND without DO TTYPE: nothing told', messages: [TTYPE_SEND], data: [], replies: [] },
  { why: 'DO NAWS: WILL NAWS and 80 x 25', messages: [[IAC, DO, NAWS]], data: [],
    replies: [IAC, WILL, NAWS, ...NAWS_80_25] },
  { why: 'WILL ECHO: agreed', messages: [[IAC, WILL, ECHO]], data: [], replies: [IAC, DO, ECHO] },
  { why: 'WILL SGA: agreed', messages: [[IAC, WILL, SGA]], data: [], replies: [IAC, DO, SGA] },
  { why: 'DO SGA: agreed', messages: [[IAC, DO, SGA]], data: [], replies: [IAC, WILL, SGA] },
  { why: 'WILL BINARY: agreed', messages: [[IAC, WILL, BINARY]], data: [], replies: [IAC, DO, BINARY] },
  { why: 'DO BINARY: agreed', messages: [[IAC, DO, BINARY]], data: [], replies: [IAC, WILL, BINARY] },
  { why: 'DO ECHO: the page does not echo', messages: [[IAC, DO, ECHO]], data: [], replies: [IAC, WONT, ECHO] },
  { why: 'WILL TTYPE: the server names no terminal', messages: [[IAC, WILL, TTYPE]], data: [],
    replies: [IAC, DONT, TTYPE] },
  { why: 'DO of an unknown option: refused', messages: [[IAC, DO, UNKNOWN]], data: [],
    replies: [IAC, WONT, UNKNOWN] },
  { why: 'WILL of an unknown option: refused', messages: [[IAC, WILL, UNKNOWN]], data: [],
    replies: [IAC, DONT, UNKNOWN] },
  { why: 'a refusal is said once', messages: [[IAC, DO, UNKNOWN, IAC, DO, UNKNOWN], [IAC, WILL, UNKNOWN, IAC, WILL, UNKNOWN]],
    data: [], replies: [IAC, WONT, UNKNOWN, IAC, DONT, UNKNOWN] },
  { why: 'an option already on is not agreed again', messages: [[IAC, WILL, ECHO], [IAC, WILL, ECHO]],
    data: [], replies: [IAC, DO, ECHO] },
  { why: 'DONT of an option on: WONT', messages: [[IAC, DO, BINARY, IAC, DONT, BINARY]], data: [],
    replies: [IAC, WILL, BINARY, IAC, WONT, BINARY] },
  { why: 'WONT of an option on: DONT', messages: [[IAC, WILL, ECHO, IAC, WONT, ECHO]], data: [],
    replies: [IAC, DO, ECHO, IAC, DONT, ECHO] },
  { why: 'DONT and WONT of options off: no answer', messages: [[IAC, DONT, SGA, IAC, WONT, ECHO]],
    data: [], replies: [] },
  { why: 'an option turned off can be agreed again', messages: [[IAC, WILL, SGA, IAC, WONT, SGA, IAC, WILL, SGA]],
    data: [], replies: [IAC, DO, SGA, IAC, DONT, SGA, IAC, DO, SGA] },
  { why: "darerod's offers in one message", messages: [DAREROD_START, TTYPE_SEND], data: [],
    replies: [IAC, DO, ECHO, IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, BINARY, IAC, WILL, BINARY,
      IAC, WILL, NAWS, ...NAWS_80_25, IAC, WILL, TTYPE, ...TTYPE_IS] },
  { why: 'the page offers its terminal type and window size as it connects', start: true,
    messages: [], data: [], replies: [IAC, WILL, TTYPE, IAC, WILL, NAWS] },
  { why: "darerod's offers crossing the page's: no WILL again, the size at its DO, the name at its SEND",
    start: true, messages: [DAREROD_START, TTYPE_SEND], data: [],
    replies: [IAC, WILL, TTYPE, IAC, WILL, NAWS, IAC, DO, ECHO, IAC, DO, SGA, IAC, WILL, SGA,
      IAC, DO, BINARY, IAC, WILL, BINARY, ...NAWS_80_25, ...TTYPE_IS] },
  { why: 'an offer refused: no answer to DONT, and no name told on a SEND after it', start: true,
    messages: [[IAC, DONT, TTYPE], TTYPE_SEND, [IAC, DONT, NAWS]], data: [],
    replies: [IAC, WILL, TTYPE, IAC, WILL, NAWS] },
  { why: 'data around commands: NOP and GA vanish, IAC IAC is 255',
    messages: [[65, IAC, NOP, 66, IAC, GA, IAC, IAC, 67, CR, NUL, LF]], data: [65, 66, 255, 67, CR, NUL, LF], replies: [] },
  { why: 'a subnegotiation is not shown, the data after it is',
    messages: [[65, IAC, SB, UNKNOWN, 1, 2, 3, IAC, SE, 66]], data: [65, 66], replies: [] },
  { why: 'IAC IAC inside a subnegotiation stays inside it',
    messages: [[IAC, DO, TTYPE, IAC, SB, TTYPE, SEND, IAC, IAC, 65, IAC, SE, 66]], data: [66],
    replies: [IAC, WILL, TTYPE, ...TTYPE_IS] },
  { why: 'a subnegotiation broken off by a command: dropped, the command acted on',
    messages: [[IAC, DO, TTYPE, IAC, SB, TTYPE, SEND, IAC, WILL, ECHO, 66]], data: [66],
    replies: [IAC, WILL, TTYPE, IAC, DO, ECHO] },
  { why: `a subnegotiation of ${SUBNEGOTIATION_CAPACITY} bytes is kept`,
    messages: [[IAC, DO, TTYPE, IAC, SB, TTYPE, SEND, ...Array(SUBNEGOTIATION_CAPACITY - 2).fill(7), IAC, SE]],
    data: [], replies: [IAC, WILL, TTYPE, ...TTYPE_IS] },
  { why: 'one byte longer: dropped whole, the next one whole, the data after shown',
    messages: [[IAC, DO, TTYPE, IAC, SB, TTYPE, SEND, ...Array(SUBNEGOTIATION_CAPACITY - 1).fill(7), IAC, SE],
      [...TTYPE_SEND, 66]],
    data: [66], replies: [IAC, WILL, TTYPE, ...TTYPE_IS] },
  { why: 'a long subnegotiation over several messages: dropped whole',
    messages: [[IAC, DO, TTYPE, IAC, SB, TTYPE, SEND], Array(500).fill(65), Array(500).fill(IAC), [IAC, SE, 66]],
    data: [66], replies: [IAC, WILL, TTYPE] },
];

test('telnet: what the page shows and answers', async (t) => {
  for (const c of cases) {
    await t.test(c.why, () => {
      const { data, replies } = feed(c.messages, {}, c.start);
      assert.deepEqual(data, c.data, 'shown');
      assert.deepEqual(replies, c.replies, 'replies');
    });
  }
});

// Each case's messages run together, then cut at every place and into single bytes: the
// same bytes shown, the same replies.
test('telnet: a sequence split across messages', async (t) => {
  for (const c of cases) {
    const whole = c.messages.flat();
    await t.test(c.why, () => {
      for (let cut = 1; cut < whole.length; ++cut) {
        const split = feed([whole.slice(0, cut), whole.slice(cut)], {}, c.start);
        assert.deepEqual(split, { data: c.data, replies: c.replies }, `cut at ${cut}`);
      }
      const bytes = feed(whole.map((b) => [b]), {}, c.start);
      assert.deepEqual(bytes, { data: c.data, replies: c.replies }, 'byte by byte');
    });
  }
});

test('telnet: a window size with 255 in it is doubled', () => {
  const { replies } = feed([[IAC, DO, NAWS]], { columns: 255, rows: 0x1ff });
  assert.deepEqual(replies, [IAC, WILL, NAWS, IAC, SB, NAWS, 0, IAC, IAC, 1, IAC, IAC, IAC, SE]);
});

// Keys as the page sends them.
const keyCases = [
  { why: 'Enter: CR NUL', keys: [CR], sent: [CR, NUL] },
  { why: 'typed text, then Enter', keys: [...ascii('AB'), CR], sent: [...ascii('AB'), CR, NUL] },
  { why: 'two Enters', keys: [CR, CR], sent: [CR, NUL, CR, NUL] },
  { why: 'CR LF stays the telnet end of line', keys: [CR, LF], sent: [CR, LF] },
  { why: '255 doubled', keys: [255], sent: [IAC, IAC] },
  { why: '255 among UTF-8 and arrows', keys: [0xc3, 0xa9, 255, 27, 91, 65], sent: [0xc3, 0xa9, IAC, IAC, 27, 91, 65] },
  { why: 'Backspace and Esc pass as they are', keys: [127, 27], sent: [127, 27] },
];

test('telnet: keys as telnet data', async (t) => {
  for (const c of keyCases) {
    await t.test(c.why, () => {
      assert.deepEqual(Array.from(telnetEncode(Uint8Array.from(c.keys))), c.sent);
    });
  }
});

// Keys once the page sends binary: no end-of-line rule, every 255 still doubled.
const binaryKeyCases = [
  { why: 'Enter: a CR alone', keys: [CR], sent: [CR] },
  { why: 'Enter, then Ctrl-J', keys: [CR, LF], sent: [CR, LF] },
  { why: 'Enter, then Ctrl-@', keys: [CR, NUL], sent: [CR, NUL] },
  { why: 'text, Enter, text', keys: [...ascii('AB'), CR, ...ascii('C')], sent: [...ascii('AB'), CR, ...ascii('C')] },
  { why: '255 doubled', keys: [CR, 255], sent: [CR, IAC, IAC] },
];

test('telnet: keys as binary data', async (t) => {
  for (const c of binaryKeyCases) {
    await t.test(c.why, () => {
      assert.deepEqual(Array.from(telnetEncode(Uint8Array.from(c.keys), true)), c.sent);
    });
  }
});

// The page sends binary once it has agreed to the server's DO BINARY, and only its own WILL
// decides: the server's WILL BINARY is about what the server sends.
test('telnet: the page sends binary once its WILL BINARY is agreed', () => {
  const cases = [
    { why: 'nothing agreed', messages: [], binary: false },
    { why: 'the server asks DO BINARY', messages: [[IAC, DO, BINARY]], binary: true },
    { why: 'only the server sends binary', messages: [[IAC, WILL, BINARY]], binary: false },
    { why: 'then DONT BINARY', messages: [[IAC, DO, BINARY], [IAC, DONT, BINARY]], binary: false },
    { why: 'darerod\'s offers', messages: [DAREROD_START], binary: true },
  ];
  for (const c of cases) {
    const telnet = newTelnet();
    for (const m of c.messages) telnetReceive(telnet, Uint8Array.from(m));
    assert.equal(sendsBinary(telnet), c.binary, c.why);
  }
});

// ---- Messages ----

// The page's telnet record, sending binary or not.
function sender(binary) {
  const telnet = newTelnet();
  if (binary) telnetReceive(telnet, Uint8Array.from([IAC, DO, BINARY]));
  return telnet;
}

const messagesOf = (keys, binary, limit) =>
  telnetMessages(sender(binary), Uint8Array.from(keys), limit).map((m) => Array.from(m));

// Keys cut into messages of at most four bytes: in order, a 255's double and an Enter's NUL
// in the message of the byte they belong to.
const messageCases = [
  { why: 'nothing: no message', keys: [], binary: false, messages: [] },
  { why: 'what fits goes in one', keys: ascii('abcd'), binary: false, messages: [ascii('abcd')] },
  { why: 'the rest in the next', keys: ascii('abcdefghij'), binary: false,
    messages: [ascii('abcd'), ascii('efgh'), ascii('ij')] },
  { why: 'a 255 and its double together', keys: [...ascii('abc'), 255, 100], binary: false,
    messages: [ascii('abc'), [IAC, IAC, 100]] },
  { why: 'a doubled 255 that just fits', keys: [...ascii('ab'), 255], binary: false,
    messages: [[...ascii('ab'), IAC, IAC]] },
  { why: 'an Enter and its NUL together', keys: [...ascii('abc'), CR, 100], binary: false,
    messages: [ascii('abc'), [CR, NUL, 100]] },
  { why: 'CR LF may part: the server reads one stream', keys: [...ascii('abc'), CR, LF], binary: false,
    messages: [[...ascii('abc'), CR], [LF]] },
  { why: 'binary: Enter is one byte', keys: [...ascii('abc'), CR, 100], binary: true,
    messages: [[...ascii('abc'), CR], [100]] },
  { why: 'nothing but 255s', keys: [255, 255, 255], binary: true,
    messages: [[IAC, IAC, IAC, IAC], [IAC, IAC]] },
];

test('telnet: keys cut into messages of a given size', async (t) => {
  for (const c of messageCases) {
    await t.test(c.why, () => {
      assert.deepEqual(messagesOf(c.keys, c.binary, 4), c.messages);
    });
  }
});

// What darerod's parser makes of the messages, joined: 255s undoubled, an NVT's CR NUL one CR.
function serverData(messages, binary) {
  const data = [];
  let afterCr = false;
  let afterIac = false;
  for (const m of messages) {
    for (const b of m) {
      if (afterIac) {
        assert.equal(b, IAC, 'only doubled 255s');
        data.push(IAC);
        afterIac = false;
      } else if (b === IAC) {
        afterIac = true;
      } else if (afterCr && (b === NUL || b === LF)) {
        afterCr = false;
        if (b === LF) data.push(LF);
      } else {
        data.push(b);
        afterCr = !binary && b === CR;
      }
    }
  }
  assert.equal(afterIac, false, 'no 255 left half sent');
  return data;
}

// A paste of 200 kB, half of it 255s and Enters, which double on the wire: every message under
// the server's 64 KiB, none empty, and the server reads the paste back whole and in order.
test('telnet: a large paste goes whole in messages under the server\'s limit', async (t) => {
  let seed = 25;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
  const paste = Array.from({ length: 200 * 1024 }, () => {
    const r = random();
    return r < 0.25 ? IAC : r < 0.5 ? CR : 32 + Math.floor(random() * 95);
  });
  for (const binary of [false, true]) {
    await t.test(binary ? 'binary' : 'an NVT', () => {
      const messages = messagesOf(paste, binary, undefined);
      assert.ok(messages.length > 1, `${messages.length} messages`);
      for (const m of messages) assert.ok(m.length > 0 && m.length <= MESSAGE_BYTES, `${m.length} bytes`);
      assert.ok(MESSAGE_BYTES < 64 * 1024);
      assert.deepEqual(messages.flat(), Array.from(telnetEncode(Uint8Array.from(paste), binary)));
      assert.deepEqual(serverData(messages, binary), paste);
    });
  }
});
