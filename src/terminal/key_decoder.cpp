// The key decoder: xterm and VT sequences, Alt prefixes and UTF-8 characters become the
// key bytes a DOS keyboard gives (0 and a scan code for keys without a character code).
#include "terminal/key_decoder.hpp"

#include <string_view>

#include "console/cp437.hpp"
#include "console/keys.hpp"

namespace darerod {
namespace {

constexpr std::uint8_t kCtrlAt = 0x00;  // Ctrl-@ or Ctrl-Space
constexpr std::uint8_t kCtrlC = 0x03;
constexpr std::uint8_t kCancel = 0x18;  // CAN and SUB cut a sequence short
constexpr std::uint8_t kCtrlZ = 0x1A;
constexpr std::uint8_t kDelete = 0x7F;

// ---- Tables ----

enum NamedKey : std::uint8_t {
    kKeyUp,
    kKeyDown,
    kKeyRight,
    kKeyLeft,
    kKeyHome,
    kKeyEnd,
    kKeyPageUp,
    kKeyPageDown,
    kKeyInsert,
    kKeyDelete,
    kKeyF1,
    kKeyF2,
    kKeyF3,
    kKeyF4,
    kKeyF5,
    kKeyF6,
    kKeyF7,
    kKeyF8,
    kKeyF9,
    kKeyF10,
    kKeyF11,
    kKeyF12,
    kNoKey,
};

struct ScanCodes {
    std::uint8_t plain, shift, ctrl, alt;
};

// The scan codes of an enhanced DOS keyboard, in the order of NamedKey. Shift leaves the
// grey keys as they are.
// clang-format off
constexpr ScanCodes kScanCodes[] = {
    /* key        plain shift ctrl  alt */
    /* Up     */ {  72,   72,  141, 152},
    /* Down   */ {  80,   80,  145, 160},
    /* Right  */ {  77,   77,  116, 157},
    /* Left   */ {  75,   75,  115, 155},
    /* Home   */ {  71,   71,  119, 151},
    /* End    */ {  79,   79,  117, 159},
    /* PgUp   */ {  73,   73,  132, 153},
    /* PgDn   */ {  81,   81,  118, 161},
    /* Ins    */ {  82,   82,  146, 162},
    /* Del    */ {  83,   83,  147, 163},
    /* F1     */ {  59,   84,   94, 104},
    /* F2     */ {  60,   85,   95, 105},
    /* F3     */ {  61,   86,   96, 106},
    /* F4     */ {  62,   87,   97, 107},
    /* F5     */ {  63,   88,   98, 108},
    /* F6     */ {  64,   89,   99, 109},
    /* F7     */ {  65,   90,  100, 110},
    /* F8     */ {  66,   91,  101, 111},
    /* F9     */ {  67,   92,  102, 112},
    /* F10    */ {  68,   93,  103, 113},
    /* F11    */ { 133,  135,  137, 139},
    /* F12    */ { 134,  136,  138, 140},
};
static_assert(std::size(kScanCodes) == kNoKey);

// "Esc [ n ~": the key of each n, as xterm, rxvt, tmux, screen and the Linux console send it.
constexpr NamedKey kTildeKeys[] = {
    /*  0 */ kNoKey,   kKeyHome,  kKeyInsert, kKeyDelete, kKeyEnd,  kKeyPageUp, kKeyPageDown,
    /*  7 */ kKeyHome, kKeyEnd,   kNoKey,     kNoKey,     kKeyF1,   kKeyF2,     kKeyF3,
    /* 14 */ kKeyF4,   kKeyF5,    kNoKey,     kKeyF6,     kKeyF7,   kKeyF8,     kKeyF9,
    /* 21 */ kKeyF10,  kNoKey,    kKeyF11,    kKeyF12,
};

// Alt with a letter: the scan code of the letter's key, a to z.
constexpr std::uint8_t kAltLetters[26] = {
    /* a-i */ 30, 48, 46, 32, 18, 33, 34, 35, 23,
    /* j-r */ 36, 37, 38, 50, 49, 24, 25, 16, 19,
    /* s-z */ 31, 20, 22, 47, 17, 45, 21, 44,
};

struct AltKey {
    std::uint8_t byte;  // what follows the Esc
    std::uint8_t scan;  // the DOS scan code of Alt with that key
};

// Alt with the other keys that have an Alt scan code on a DOS keyboard.
constexpr AltKey kAltOthers[] = {
    /* byte     scan */
    {'1',       120}, {'2', 121}, {'3', 122}, {'4', 123}, {'5', 124},
    {'6',       125}, {'7', 126}, {'8', 127}, {'9', 128}, {'0', 129},
    {'-',       130}, {'=', 131}, {'[',  26}, {']',  27}, {';',  39},
    {'\'',       40}, {'`',  41}, {'\\', 43}, {',',  51}, {'.',  52},
    {'/',        53},
    {kDelete,    14},  /* Alt-Backspace */
    {kKeyBackspace, 14},  /* Alt-Backspace, as some terminals send it */
    {kKeyEnter,    28},  /* Alt-Enter */
    {kKeyTab,      165},  /* Alt-Tab */
};

// Characters a person may type that code page 437 shows with a look-alike of its own.
constexpr std::pair<char32_t, std::uint8_t> kLookAlikes[] = {
    /* typed            byte */
    {U'\u03B2' /* β */, 225},  /* ß, the table's German sharp s, stands for beta */
    {U'\u03BC' /* μ */, 230},  /* the table's µ is the micro sign */
    {U'\u2126' /* Ω */, 234},  /* the ohm sign, the table's Ω being Greek */
    {U'\u2211' /* ∑ */, 228},  /* n-ary sum, the table's Σ being Greek */
    {U'\u2208' /* ∈ */, 238},  /* element of, drawn as ε */
    {U'\u2205' /* ∅ */, 237},  /* empty set, drawn as φ */
    {U'\u03D5' /* ϕ */, 237},  /* the other phi */
};
// clang-format on

// The SS3 keypad keys of a terminal in application keypad mode: "Esc O j" to "Esc O y".
constexpr std::string_view kKeypadCharacters = "*+,-./0123456789";

// ---- Output ----

void push_scan(KeyRing& keys, std::uint8_t scan) {
    key_ring_push(keys, 0);
    key_ring_push(keys, scan);
}

// The xterm modifier parameter is 1 + (1 shift, 2 alt, 4 ctrl, 8 meta); the DOS keyboard
// gives Alt before Ctrl before Shift when several are held.
std::uint8_t scan_for(NamedKey key, int modifier) {
    const ScanCodes& codes = kScanCodes[key];
    const int held = modifier > 1 ? modifier - 1 : 0;
    if (held & (2 | 8)) return codes.alt;
    if (held & 4) return codes.ctrl;
    if (held & 1) return codes.shift;
    return codes.plain;
}

void push_named(KeyRing& keys, NamedKey key, int modifier) {
    if (key != kNoKey) push_scan(keys, scan_for(key, modifier));
}

// ---- Ground: one byte, one key ----

void reset_sequence(KeyDecoder& d) {
    d.values = {};
    d.value_count = 0;
    d.private_marker = 0;
    d.intermediate = 0;
    d.broken = false;
}

void start_utf8(KeyDecoder& d, std::uint8_t lead, bool alt) {
    d.utf8[0] = static_cast<char>(lead);
    d.utf8_length = 1;
    d.utf8_needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    d.alt = alt;
    d.state = DecoderState::kUtf8;
}

bool is_utf8_lead(std::uint8_t b) {
    return b >= 0xC2 && b <= 0xF4;
}

void decode_ground(KeyDecoder& d, std::uint8_t b, KeyRing& keys) {
    switch (b) {
        case kKeyEsc:
            reset_sequence(d);
            d.state = DecoderState::kEscape;
            return;
        case kCtrlC:
            d.break_key = true;
            return;
        case kCtrlZ:
            d.suspend_key = true;
            return;
        case kCtrlAt:
            push_scan(keys, 3);
            return;
        case kDelete:
            key_ring_push(keys, kKeyBackspace);
            return;
        default:
            break;
    }
    if (b < 0x80 || !d.utf8_input) {
        key_ring_push(keys, b);  // ASCII, a control key, or a code page 437 byte as it is
    } else if (is_utf8_lead(b)) {
        start_utf8(d, b, false);
    }
    // A stray continuation byte or an impossible lead is swallowed.
}

// ---- After Esc ----

bool push_alt_key(KeyRing& keys, std::uint8_t b) {
    const std::uint8_t lower = (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b;
    if (lower >= 'a' && lower <= 'z') {
        push_scan(keys, kAltLetters[lower - 'a']);
        return true;
    }
    for (const AltKey& alt : kAltOthers) {
        if (alt.byte == b) {
            push_scan(keys, alt.scan);
            return true;
        }
    }
    return false;
}

void decode_escape(KeyDecoder& d, std::uint8_t b, KeyRing& keys) {
    d.state = DecoderState::kGround;
    if (b == '[') {
        d.state = DecoderState::kCsi;
    } else if (b == 'O') {
        d.state = DecoderState::kSs3;
    } else if (b == kKeyEsc) {
        key_ring_push(keys, kKeyEsc);  // Esc pressed twice: the first is a key, the second waits
        d.state = DecoderState::kEscape;
    } else if (b >= 0x80) {
        if (d.utf8_input && is_utf8_lead(b)) start_utf8(d, b, true);  // Alt with a character
    } else if (!push_alt_key(keys, b)) {
        if (b < 0x20) {
            key_ring_push(keys, kKeyEsc);  // Esc, then a control key on its own
            decode_ground(d, b, keys);
        }
        // Alt with any other printable byte has no DOS key: swallowed.
    }
}

// ---- Sequences: "Esc [ ..." and "Esc O ..." ----

// Parameter and intermediate bytes; false when the byte ends the sequence (a final byte).
bool collect_sequence_byte(KeyDecoder& d, std::uint8_t b) {
    if (b >= '0' && b <= '9') {
        if (d.value_count == 0) d.value_count = 1;
        if (d.intermediate) d.broken = true;
        int& v = d.values[static_cast<std::size_t>(d.value_count - 1)];
        v = v * 10 + (b - '0');
        if (v > KeyDecoder::kMostValue) {
            d.broken = true;
            v = 0;  // kept small, so that more digits cannot overflow it
        }
    } else if (b == ';') {
        if (d.value_count == 0) d.value_count = 1;
        if (d.value_count == KeyDecoder::kMostValues)
            d.broken = true;
        else
            ++d.value_count;
    } else if (b >= '<' && b <= '?') {
        if (d.value_count != 0 || d.private_marker) d.broken = true;
        d.private_marker = b;
    } else if (b == ':') {
        d.broken = true;  // sub-parameters belong to sequences no key of ours sends
    } else if (b >= 0x20 && b <= 0x2F) {
        if (d.intermediate) d.broken = true;
        d.intermediate = b;
    } else {
        return false;
    }
    return true;
}

int value_at(const KeyDecoder& d, int index, int fallback) {
    if (index >= d.value_count) return fallback;
    const int v = d.values[static_cast<std::size_t>(index)];
    return v == 0 ? fallback : v;
}

NamedKey cursor_key(std::uint8_t final) {
    switch (final) {
        case 'A':
            return kKeyUp;
        case 'B':
            return kKeyDown;
        case 'C':
            return kKeyRight;
        case 'D':
            return kKeyLeft;
        case 'H':
            return kKeyHome;
        case 'F':
            return kKeyEnd;
        case 'P':
            return kKeyF1;
        case 'Q':
            return kKeyF2;
        case 'R':
            return kKeyF3;
        case 'S':
            return kKeyF4;
        default:
            return kNoKey;
    }
}

// Replies to the queries the device sends at start: the mode 2026 report and the device
// attributes. Neither is a key. Terminals answer in order, and the attributes are asked last:
// a position report still awaited when they answer is not coming.
void decode_reply(KeyDecoder& d, std::uint8_t final) {
    constexpr int kSynchronizedOutputMode = 2026;
    // Most terminals mark their attributes with '?', some bulletin-board clients with '='.
    if (final == 'c' && d.intermediate == 0 &&
        (d.private_marker == '?' || d.private_marker == '=')) {
        d.attributes_reply = true;
        d.positions_awaited = 0;
        return;
    }
    if (d.private_marker != '?') return;
    if (final == 'y' && d.intermediate == '$' && value_at(d, 0, 0) == kSynchronizedOutputMode) {
        const int setting = value_at(d, 1, 0);  // 1 set, 2 reset, 3 always set; 0, 4 absent
        if (setting >= 1 && setting <= 3) d.synchronized_output = true;
    }
}

// "Esc [ row ; column R" while a report is awaited; otherwise it is F3 with modifiers.
bool decode_position_report(KeyDecoder& d, std::uint8_t final) {
    if (d.positions_awaited == 0 || final != 'R' || d.value_count != 2) return false;
    --d.positions_awaited;
    if (d.positions_reported < KeyDecoder::kMostPositionsAwaited)
        d.positions[static_cast<std::size_t>(d.positions_reported++)] = {value_at(d, 0, 1),
                                                                         value_at(d, 1, 1)};
    return true;
}

void decode_csi_final(KeyDecoder& d, std::uint8_t final, KeyRing& keys) {
    if (d.broken) return;
    if (d.private_marker != 0 || d.intermediate != 0) {
        decode_reply(d, final);
        return;
    }
    if (decode_position_report(d, final)) return;
    if (final == '~') {
        const int code = value_at(d, 0, 0);
        if (code < static_cast<int>(std::size(kTildeKeys)))
            push_named(keys, kTildeKeys[code], value_at(d, 1, 1));
    } else if (final == 'Z') {
        push_scan(keys, 15);  // Shift-Tab
    } else {
        push_named(keys, cursor_key(final), value_at(d, 1, 1));
    }
}

void decode_ss3_final(KeyDecoder& d, std::uint8_t final, KeyRing& keys) {
    if (d.broken || d.private_marker != 0 || d.intermediate != 0) return;
    if (final == 'M') {
        key_ring_push(keys, kKeyEnter);  // keypad Enter
    } else if (final == 'X') {
        key_ring_push(keys, '=');
    } else if (final >= 'j' && final <= 'y') {
        key_ring_push(keys, static_cast<std::uint8_t>(kKeypadCharacters[final - 'j']));
    } else {
        // Old xterms put the modifier first: "Esc O 5 A" for Ctrl-Up.
        push_named(keys, cursor_key(final), value_at(d, d.value_count > 1 ? 1 : 0, 1));
    }
}

// A byte that may not stand inside a sequence ends it unfinished: the sequence is
// swallowed, and the byte counts on its own, except CAN and SUB, which only cancel.
void abort_sequence(KeyDecoder& d, std::uint8_t b, KeyRing& keys) {
    d.state = DecoderState::kGround;
    if (b == kCancel || b == kCtrlZ) return;
    decode_ground(d, b, keys);
}

void decode_sequence(KeyDecoder& d, std::uint8_t b, KeyRing& keys) {
    const bool csi = d.state == DecoderState::kCsi;
    if (csi && b == '[' && d.value_count == 0 && !d.private_marker && !d.intermediate) {
        d.state = DecoderState::kLinuxFunction;
        return;
    }
    if (b < 0x20 || b >= 0x7F) {
        abort_sequence(d, b, keys);
        return;
    }
    if (collect_sequence_byte(d, b)) return;
    d.state = DecoderState::kGround;
    if (csi)
        decode_csi_final(d, b, keys);
    else
        decode_ss3_final(d, b, keys);
}

void decode_linux_function(KeyDecoder& d, std::uint8_t b, KeyRing& keys) {
    d.state = DecoderState::kGround;
    if (b >= 'A' && b <= 'E')
        push_named(keys, static_cast<NamedKey>(kKeyF1 + (b - 'A')), 1);
    else if (b < 0x20 || b >= 0x7F)
        abort_sequence(d, b, keys);
}

// ---- UTF-8 ----

int look_alike(char32_t code_point) {
    for (const auto& [typed, byte] : kLookAlikes)
        if (typed == code_point) return byte;
    return -1;
}

void finish_utf8(KeyDecoder& d, KeyRing& keys) {
    d.state = DecoderState::kGround;
    char32_t code_point = 0;
    decode_utf8(std::string_view(d.utf8.data(), static_cast<std::size_t>(d.utf8_length)),
                code_point);
    if (d.alt || code_point == 0xFFFD) return;  // Alt with a character, or a broken one
    int byte = cp437_from_unicode(code_point);
    if (byte < 0) byte = look_alike(code_point);
    // The glyphs on the control bytes would act as keys (a typed "←" as Esc): refused like a
    // character the code page lacks. Only a real key press gives those bytes.
    if (byte < 0x20 || byte == 0x7F)
        d.bell = true;
    else
        key_ring_push(keys, static_cast<std::uint8_t>(byte));
}

void decode_utf8_byte(KeyDecoder& d, std::uint8_t b, KeyRing& keys) {
    if ((b & 0xC0) != 0x80) {  // the character broke off: it is swallowed, the byte counts
        d.state = DecoderState::kGround;
        decode_ground(d, b, keys);
        return;
    }
    d.utf8[static_cast<std::size_t>(d.utf8_length++)] = static_cast<char>(b);
    if (d.utf8_length == d.utf8_needed) finish_utf8(d, keys);
}

}  // namespace

// ---- The ring ----

[[gnu::hot]] bool key_ring_empty(const KeyRing& ring) {
    return ring.count == 0;
}

std::size_t key_ring_room(const KeyRing& ring) {
    return KeyRing::kCapacity - ring.count;
}

bool key_ring_full(const KeyRing& ring) {
    return (ring.limit != 0 && ring.keys >= ring.limit) || key_ring_room(ring) < 2;
}

namespace {

std::uint8_t& ring_byte(KeyRing& ring, std::size_t i) {
    return ring.bytes[(ring.head + i) % KeyRing::kCapacity];
}

}  // namespace

// A 0 opens a pair with the scan code that follows it: both bytes are taken or dropped
// together, and count as one key. A 0 is taken only with room for both.
void key_ring_push(KeyRing& ring, std::uint8_t key) {
    if (ring.drop_scan) {
        ring.drop_scan = false;
        return;
    }
    if (ring.pair_open) {
        ring.pair_open = false;
        ring_byte(ring, ring.count++) = key;  // its room came with the 0
        return;
    }
    const std::size_t bytes = key == 0 ? std::size_t{2} : std::size_t{1};
    if ((ring.limit != 0 && ring.keys >= ring.limit) || key_ring_room(ring) < bytes) {
        ring.dropped = true;
        ring.drop_scan = key == 0;
        return;
    }
    ring_byte(ring, ring.count++) = key;
    ++ring.keys;
    ring.pair_open = key == 0;
}

std::uint8_t key_ring_pop(KeyRing& ring) {
    const std::uint8_t key = ring.bytes[ring.head];
    ring.head = (ring.head + 1) % KeyRing::kCapacity;
    --ring.count;
    if (ring.scan_at_head) {
        ring.scan_at_head = false;
    } else {
        --ring.keys;
        ring.scan_at_head = key == 0;
    }
    return key;
}

std::size_t key_ring_keys(const KeyRing& ring) {
    return ring.keys;
}

// A scan code is never 0, so a 0 just before the newest byte is the start of its pair; a lone
// scan code at the head belongs to a 0 already taken and is no key of its own.
void key_ring_drop_newest(KeyRing& ring) {
    if (ring.count == 1 && ring.scan_at_head) {
        ring.count = 0;
        ring.scan_at_head = false;
        return;
    }
    if (ring.pair_open) {  // a 0 whose scan code has yet to come: that goes too
        ring.pair_open = false;
        ring.drop_scan = true;
        --ring.count;
        --ring.keys;
        return;
    }
    const bool pair = ring.count >= 2 && ring_byte(ring, ring.count - 2) == 0;
    ring.count -= pair ? 2 : 1;
    --ring.keys;
}

void key_ring_limit(KeyRing& ring, std::size_t keys) {
    ring.limit = keys;
    if (keys == 0 || ring.keys <= keys) return;
    // The first `keys` keys stay: walk them (at most the limit's few), cut the rest.
    std::size_t kept = ring.scan_at_head ? 1 : 0;
    for (std::size_t k = 0; k < keys; ++k)
        kept += ring_byte(ring, kept) == 0 ? std::size_t{2} : std::size_t{1};
    ring.count = kept;
    ring.keys = keys;
    if (ring.pair_open) {  // the newest, a 0, was cut: its scan code goes as it comes
        ring.pair_open = false;
        ring.drop_scan = true;
    }
    ring.dropped = true;
}

// ---- The decoder ----

void decode_key_byte(KeyDecoder& decoder, std::uint8_t byte, KeyRing& keys) {
    switch (decoder.state) {
        case DecoderState::kGround:
            decode_ground(decoder, byte, keys);
            break;
        case DecoderState::kEscape:
            decode_escape(decoder, byte, keys);
            break;
        case DecoderState::kCsi:
        case DecoderState::kSs3:
            decode_sequence(decoder, byte, keys);
            break;
        case DecoderState::kLinuxFunction:
            decode_linux_function(decoder, byte, keys);
            break;
        case DecoderState::kUtf8:
            decode_utf8_byte(decoder, byte, keys);
            break;
    }
}

void decode_key_wait_over(KeyDecoder& decoder, KeyRing& keys) {
    if (decoder.state == DecoderState::kEscape) key_ring_push(keys, kKeyEsc);
    decoder.state = DecoderState::kGround;  // anything else begun is broken: swallowed
}

int decoder_wait_ms(const KeyDecoder& decoder) {
    switch (decoder.state) {
        case DecoderState::kGround:
            return 0;
        case DecoderState::kEscape:
            return kLoneEscWaitMs;
        default:
            return kSequenceWaitMs;
    }
}

}  // namespace darerod
