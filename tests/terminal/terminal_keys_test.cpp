// The key decoder and the key ring, without a terminal: bytes in, DOS key bytes out.
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "terminal/key_decoder.hpp"
#include "terminal/render.hpp"

namespace darerod {
namespace {

using Keys = std::vector<std::uint8_t>;

Keys drain(KeyRing& ring) {
    Keys keys;
    while (!key_ring_empty(ring))
        keys.push_back(key_ring_pop(ring));
    return keys;
}

struct Decoded {
    Keys keys;
    KeyDecoder decoder;
};

// Feeds the bytes; then, like a terminal that sends nothing more, lets the wait run out.
Decoded decode_all(std::string_view bytes, bool utf8 = true) {
    Decoded d;
    d.decoder.utf8_input = utf8;
    OwnKeyRing ring;
    for (char c : bytes)
        decode_key_byte(d.decoder, static_cast<std::uint8_t>(c), ring);
    if (decoder_wait_ms(d.decoder) > 0) decode_key_wait_over(d.decoder, ring);
    d.keys = drain(ring);
    return d;
}

struct KeyCase {
    std::string_view bytes;
    Keys keys;
    const char* why;
};

void expect_keys(const KeyCase* begin, const KeyCase* end, bool utf8 = true) {
    for (const KeyCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->why);
        EXPECT_EQ(decode_all(c->bytes, utf8).keys, c->keys);
    }
}

TEST(KeyDecoding, TurnsTerminalSequencesIntoDosScanCodes) {
    const KeyCase cases[] = {
        {"\x1b[A", {0, 72}, "up, CSI form"},
        {"\x1b[B", {0, 80}, "down, CSI form"},
        {"\x1b[C", {0, 77}, "right, CSI form"},
        {"\x1b[D", {0, 75}, "left, CSI form"},
        {"\x1bOA", {0, 72}, "up, SS3 form (application cursor keys)"},
        {"\x1bOD", {0, 75}, "left, SS3 form"},
        {"\x1b[H", {0, 71}, "home, xterm"},
        {"\x1b[F", {0, 79}, "end, xterm"},
        {"\x1bOH", {0, 71}, "home, SS3 form"},
        {"\x1bOF", {0, 79}, "end, SS3 form"},
        {"\x1b[1~", {0, 71}, "home, VT220 / tmux / screen"},
        {"\x1b[4~", {0, 79}, "end, VT220 / tmux / screen"},
        {"\x1b[7~", {0, 71}, "home, rxvt"},
        {"\x1b[8~", {0, 79}, "end, rxvt"},
        {"\x1b[5~", {0, 73}, "page up"},
        {"\x1b[6~", {0, 81}, "page down"},
        {"\x1b[2~", {0, 82}, "insert"},
        {"\x1b[3~", {0, 83}, "delete"},
        {"\x1bOP", {0, 59}, "F1, SS3 form"},
        {"\x1bOQ", {0, 60}, "F2, SS3 form"},
        {"\x1bOR", {0, 61}, "F3, SS3 form"},
        {"\x1bOS", {0, 62}, "F4, SS3 form"},
        {"\x1b[11~", {0, 59}, "F1, VT220 form"},
        {"\x1b[14~", {0, 62}, "F4, VT220 form"},
        {"\x1b[15~", {0, 63}, "F5"},
        {"\x1b[17~", {0, 64}, "F6 (16 is skipped)"},
        {"\x1b[18~", {0, 65}, "F7"},
        {"\x1b[19~", {0, 66}, "F8"},
        {"\x1b[20~", {0, 67}, "F9"},
        {"\x1b[21~", {0, 68}, "F10"},
        {"\x1b[23~", {0, 133}, "F11 (22 is skipped)"},
        {"\x1b[24~", {0, 134}, "F12"},
        {"\x1b[[A", {0, 59}, "F1, Linux console"},
        {"\x1b[[E", {0, 63}, "F5, Linux console"},
        {"\x1b[Z", {0, 15}, "shift-tab"},
    };
    expect_keys(std::begin(cases), std::end(cases));
}

TEST(KeyDecoding, ModifierParametersGiveTheDosModifiedKeys) {
    const KeyCase cases[] = {
        {"\x1b[1;2A", {0, 72}, "shift-up: shift leaves the grey keys as they are"},
        {"\x1b[1;5A", {0, 141}, "ctrl-up"},
        {"\x1b[1;3A", {0, 152}, "alt-up"},
        {"\x1b[1;5D", {0, 115}, "ctrl-left"},
        {"\x1b[1;5C", {0, 116}, "ctrl-right"},
        {"\x1b[1;7C", {0, 157}, "ctrl-alt-right: alt comes first, as on DOS"},
        {"\x1b[1;9C", {0, 157}, "meta counts as alt"},
        {"\x1b[1;5H", {0, 119}, "ctrl-home"},
        {"\x1b[1;5F", {0, 117}, "ctrl-end"},
        {"\x1b[5;5~", {0, 132}, "ctrl-page-up"},
        {"\x1b[6;5~", {0, 118}, "ctrl-page-down"},
        {"\x1b[3;5~", {0, 147}, "ctrl-delete"},
        {"\x1b[1;2P", {0, 84}, "shift-F1, xterm"},
        {"\x1b[1;5Q", {0, 95}, "ctrl-F2"},
        {"\x1b[1;3S", {0, 107}, "alt-F4"},
        {"\x1b[15;2~", {0, 88}, "shift-F5"},
        {"\x1b[21;5~", {0, 103}, "ctrl-F10"},
        {"\x1b[23;2~", {0, 135}, "shift-F11"},
        {"\x1b[24;3~", {0, 140}, "alt-F12"},
        {"\x1bO5A", {0, 141}, "ctrl-up, old xterm SS3 with the modifier first"},
        {"\x1bO2P", {0, 84}, "shift-F1, old xterm SS3"},
    };
    expect_keys(std::begin(cases), std::end(cases));
}

TEST(KeyDecoding, PlainBytesAndControlKeys) {
    const KeyCase cases[] = {
        {"a", {'a'}, "a letter"},
        {"Az 9~", {'A', 'z', ' ', '9', '~'}, "printable ASCII as it is"},
        {"\x7f", {8}, "backspace as most terminals send it"},
        {"\x08", {8}, "backspace as some terminals send it"},
        {"\r", {13}, "enter: a terminal in raw mode sends CR"},
        {"\n", {10}, "ctrl-J stays a line feed"},
        {"\t", {9}, "tab"},
        {"\x01\x1a\x1c", {1, 28}, "ctrl-A and ctrl-\\ as DOS gives them; ctrl-Z is no key"},
        {std::string_view("\0", 1), {0, 3}, "ctrl-@ as DOS gives it: 0 and scan code 3"},
        {"\x1bOM", {13}, "keypad enter in application keypad mode"},
        {"\x1bOp\x1bOy\x1bOk", {'0', '9', '+'}, "keypad digits and plus"},
    };
    expect_keys(std::begin(cases), std::end(cases));
}

TEST(KeyDecoding, EscPrefixGivesAltKeys) {
    const KeyCase cases[] = {
        {"\x1bx", {0, 45}, "alt-x"},
        {"\x1bX", {0, 45}, "alt-shift-x is alt-x"},
        {"\x1b"
         "a",
         {0, 30},
         "alt-a"},
        {"\x1bq", {0, 16}, "alt-q"},
        {"\x1bm", {0, 50}, "alt-m"},
        {"\x1b"
         "1",
         {0, 120},
         "alt-1"},
        {"\x1b"
         "0",
         {0, 129},
         "alt-0"},
        {"\x1b=", {0, 131}, "alt-="},
        {"\x1b\x7f", {0, 14}, "alt-backspace"},
        {"\x1b\r", {0, 28}, "alt-enter"},
        {"\x1b!", {}, "alt with a key that has no DOS alt code is swallowed"},
        {"\x1b\xc3\xa9", {}, "alt with a non-ASCII character is swallowed"},
    };
    expect_keys(std::begin(cases), std::end(cases));
}

TEST(KeyDecoding, LoneEscWaitsBrieflyThenIsEsc) {
    KeyDecoder decoder;
    OwnKeyRing ring;
    decode_key_byte(decoder, 0x1b, ring);
    EXPECT_TRUE(key_ring_empty(ring)) << "an Esc may start a sequence: it waits";
    EXPECT_EQ(decoder_wait_ms(decoder), kLoneEscWaitMs);
    decode_key_wait_over(decoder, ring);
    EXPECT_EQ(drain(ring), (Keys{27}));
    EXPECT_EQ(decoder_wait_ms(decoder), 0);

    const KeyCase cases[] = {
        {"\x1b", {27}, "a lone Esc"},
        {"\x1b\x1b", {27, 27}, "Esc twice is two Esc keys, never alt-Esc"},
        {"\x1b\x1b[A", {27, 0, 72}, "Esc, then up"},
        {"\x1b\x03", {27}, "Esc, then ctrl-C (a break, no key)"},
        {"\x1b[", {}, "an unfinished sequence is given up, not typed"},
        {"\x1b[1;", {}, "an unfinished sequence with parameters is given up"},
    };
    expect_keys(std::begin(cases), std::end(cases));
}

TEST(KeyDecoding, SequenceSplitAcrossReadsIsOneKey) {
    KeyDecoder decoder;
    OwnKeyRing ring;
    for (std::string_view part : {"\x1b", "[1", ";5", "A"}) {
        for (char c : part)
            decode_key_byte(decoder, static_cast<std::uint8_t>(c), ring);
        if (part != "A") {
            EXPECT_TRUE(key_ring_empty(ring)) << "after '" << part << "'";
            EXPECT_GT(decoder_wait_ms(decoder), 0);
        }
    }
    EXPECT_EQ(drain(ring), (Keys{0, 141}));
    EXPECT_EQ(decoder_wait_ms(decoder), 0);
    EXPECT_GT(kSequenceWaitMs, kLoneEscWaitMs) << "a begun sequence waits longer than an Esc";
}

TEST(KeyDecoding, UnknownAndBrokenSequencesAreSwallowedWhole) {
    const KeyCase cases[] = {
        {"\x1b[99~a", {'a'}, "an unknown tilde key"},
        {"\x1b[200~x", {'x'}, "bracketed paste start, never asked for"},
        {"\x1b[1;5:3Ab", {'b'}, "sub-parameters"},
        {"\x1b[<0;10;5Mc", {'c'}, "a mouse report"},
        {"\x1b[27;5;13~d", {'d'}, "a modifyOtherKeys report"},
        {"\x1b[999999999999Ae", {'e'}, "an absurdly large parameter"},
        {"\x1b[1;2;3;4;5;6;7;8;9;10Af", {'f'}, "too many parameters"},
        {"\x1b[12\x18g", {'g'}, "CAN cuts a sequence short and is swallowed with it"},
        {"\x1b[12\x1ah", {'h'}, "SUB likewise"},
        {"\x1b[12\x1b[Bi", {0, 80, 'i'}, "Esc inside a sequence starts a new one"},
        {"\x1b[1\rj", {13, 'j'}, "a control byte ends the sequence and counts alone"},
        {"\x1bO\x1bOAk", {0, 72, 'k'}, "an SS3 cut short by another"},
        {"\x1bOZl", {'l'}, "an unknown SS3 final"},
        {"\x1b[?1;2cm", {'m'}, "a device attributes reply"},
        {"\x1b[[Zn", {'n'}, "an unknown Linux console key"},
    };
    expect_keys(std::begin(cases), std::end(cases));
}

TEST(KeyDecoding, RepliesToTheStartQueriesAreNoted) {
    EXPECT_TRUE(decode_all("\x1b[?1;2c").decoder.attributes_reply);
    EXPECT_TRUE(decode_all("\x1b[?62;22c").decoder.attributes_reply);
    EXPECT_FALSE(decode_all("\x1b[1;2c").decoder.attributes_reply) << "no '?': no reply";
    EXPECT_TRUE(decode_all("\x1b[?2026;2$y").decoder.synchronized_output) << "reset: known";
    EXPECT_TRUE(decode_all("\x1b[?2026;1$y").decoder.synchronized_output) << "set: known";
    EXPECT_FALSE(decode_all("\x1b[?2026;0$y").decoder.synchronized_output) << "unknown mode";
    EXPECT_FALSE(decode_all("\x1b[?2026;4$y").decoder.synchronized_output) << "always reset";
    EXPECT_FALSE(decode_all("\x1b[?25;1$y").decoder.synchronized_output) << "another mode";
}

// The REP probe's answers as each terminal gives them (the glyph, REP once, the position,
// then the attributes): the position is taken only while it is awaited, never as a key.
TEST(KeyDecoding, RepeatProbeIsDecidedByThePositionReportAlone) {
    struct ProbeCase {
        std::string_view answer;
        bool repeats;
        Keys keys;  // what else the bytes were
        const char* why;
    };
    const ProbeCase cases[] = {
        {"\x1b[1;3R\x1b[?64;1;2;6;9;15;18;21;22c", true, {}, "xterm: two columns on"},
        {"\x1b[1;3R\x1b[?6c", true, {}, "st"},
        {"\x1b[1;3R\x1b[?63;1;2;3;4;6;9;15;18;22c", true, {}, "mlterm"},
        {"\x1b[1;3R\x1b[?62;c", true, {}, "kitty"},
        {"\x1b[1;3R\x1b[?6c", true, {}, "alacritty"},
        {"\x1b[1;3R\x1b[?65;1;9c", true, {}, "VTE (GNOME Terminal, xfce4-terminal, lxterminal)"},
        {"\x1b[1;3R\x1b[?62;1;4c", true, {}, "konsole"},
        {"\x1b[1;3R\x1b[?62;22c", true, {}, "zutty"},
        {"\x1b[1;3R\x1b[?6c", true, {}, "PuTTY's emulator"},
        {"\x1b[1;2R\x1b[?1;2c", false, {}, "rxvt-unicode ignores REP: one column on"},
        {"\x1b[1;2R\x1b[?1;2;4c", false, {}, "tmux 3.3 repeats only ASCII"},
        {"\x1b[1;2R\x1b[?1;2c", false, {}, "GNU screen ignores REP"},
        {"\x1b[?1;2c\x1b[1;3R", false, {0, 106}, "no report before the attributes: none"},
        {"\x1b[=67;84;101;114;109;1;316c\x1b[1;3R",
         false,
         {0, 106},
         "a BBS client's attributes end the wait too"},
        {"\x1b[2;3R", false, {}, "another row: the probe went astray"},
        {"x\x1b[1;3R\x1b[1;2R", true, {'x', 0, 86}, "keys before it; Shift-F3 after it"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.why);
        KeyDecoder d;
        d.positions_awaited = 1;
        OwnKeyRing ring;
        for (char b : c.answer)
            decode_key_byte(d, static_cast<std::uint8_t>(b), ring);
        EXPECT_EQ(d.positions_reported == 1 &&
                      probe_shows_repeat(d.positions[0].row, d.positions[0].column),
                  c.repeats);
        EXPECT_EQ(d.positions_awaited, 0) << "the wait is over";
        EXPECT_EQ(drain(ring), c.keys);
    }
}

// Two reports awaited (the encoding probe's, then the REP probe's): each report is taken in
// the order it comes, whatever came between, and the attributes end the wait for what is
// still awaited.
TEST(KeyDecoding, PositionReportsAwaitedAreTakenInOrder) {
    struct OrderCase {
        std::string_view answer;
        std::vector<PositionReport> reports;  // in the order taken
        int still_awaited;
        Keys keys;
        const char* why;
    };
    // clang-format off
    const OrderCase cases[] = {
        {"\x1b[1;2R\x1b[1;3R\x1b[?1;2c", {{1, 2}, {1, 3}}, 0, {},
         "both, in one read, then the attributes"},
        {"a\x1b[1;3Rb\x1b[1;2Rc", {{1, 3}, {1, 2}}, 0, {'a', 'b', 'c'},
         "keys before, between and after"},
        {"\x1b[1;2R", {{1, 2}}, 1, {}, "the first alone: the second still awaited"},
        {"\x1b[?62;22c\x1b[1;2R", {}, 0, {0, 86},
         "the attributes first: nothing is coming, and the report after is Shift-F3"},
        {"\x1b[1;2R\x1b[?6c\x1b[1;3R", {{1, 2}}, 0, {0, 106},
         "one report, then the attributes end the wait for the other"},
    };
    // clang-format on
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.why);
        KeyDecoder d;
        d.positions_awaited = 2;
        OwnKeyRing ring;
        for (char b : c.answer)
            decode_key_byte(d, static_cast<std::uint8_t>(b), ring);
        ASSERT_EQ(d.positions_reported, static_cast<int>(c.reports.size()));
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            EXPECT_EQ(d.positions[i].row, c.reports[i].row) << i;
            EXPECT_EQ(d.positions[i].column, c.reports[i].column) << i;
        }
        EXPECT_EQ(d.positions_awaited, c.still_awaited);
        EXPECT_EQ(drain(ring), c.keys);
    }
}

// What the encoding probe's report says: one column on, the two bytes made one character.
TEST(EncodingProbe, ColumnOfTheReportDecidesTheEncoding) {
    struct AnswerCase {
        int row, column;
        EncodingAnswer answer;
        const char* why;
    };
    const AnswerCase cases[] = {
        {1, 2, EncodingAnswer::kUtf8, "one character: UTF-8"},
        {1, 3, EncodingAnswer::kCp437, "two glyphs: raw bytes"},
        {1, 1, EncodingAnswer::kNone, "nothing shown"},
        {1, 4, EncodingAnswer::kNone, "more than the two bytes"},
        {2, 2, EncodingAnswer::kNone, "another row: the probe went astray"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(encoding_probe_answer(c.row, c.column), c.answer);
    }
}

// Unasked, a position report's bytes are F3 with modifiers.
TEST(KeyDecoding, PositionReportUnaskedIsFunctionKeyThree) {
    const KeyCase cases[] = {
        {"\x1b[1;2R", {0, 86}, "Shift-F3"},
        {"\x1b[1;3R", {0, 106}, "Alt-F3"},
        {"\x1b[1;5R", {0, 96}, "Ctrl-F3"},
    };
    expect_keys(std::begin(cases), std::end(cases));
    EXPECT_EQ(decode_all("\x1b[1;3R").decoder.positions_reported, 0);
}

TEST(KeyDecoding, Utf8CharactersBecomeCodePage437Bytes) {
    const KeyCase cases[] = {
        {"\xc3\xa9", {130}, "é"},
        {"\xc3\xab", {137}, "ë"},
        {"\xc2\xb0", {248}, "°"},
        {"\xc3\x9f", {225}, "ß"},
        {"\xc2\xb5", {230}, "µ, the micro sign"},
        {"\xce\xbc", {230}, "μ, the Greek mu, looks the same"},
        {"\xce\xb2", {225}, "β looks like the table's ß"},
        {"\xe2\x96\x91", {176}, "light shade, three bytes"},
        {"\xc2\xa0", {255}, "no-break space"},
        {"\xc3\xa9\xc3\xab"
         "a",
         {130, 137, 'a'},
         "several in a row"},
        {"\xc3"
         "a",
         {'a'},
         "a character broken off is swallowed, the next byte counts"},
        {"\xa9"
         "b",
         {'b'},
         "a stray continuation byte is swallowed"},
        {"\xc0\xaf"
         "c",
         {'c'},
         "an overlong form is swallowed"},
        {"\xe2\x96", {}, "a character cut short at the end is given up after the wait"},
    };
    expect_keys(std::begin(cases), std::end(cases));
}

TEST(KeyDecoding, CharacterCodePage437LacksIsRefusedWithTheBell) {
    const Decoded euro = decode_all(
        "\xe2\x82\xac"
        "a");
    EXPECT_EQ(euro.keys, (Keys{'a'}));
    EXPECT_TRUE(euro.decoder.bell);
    EXPECT_FALSE(decode_all("\xc3\xa9").decoder.bell);
    EXPECT_TRUE(decode_all("\xf0\x9f\x98\x80").decoder.bell) << "an emoji";
}

// Glyphs that code page 437 keeps on the control bytes would act as keys: "←" as Esc would
// abandon a form. Only a real key press gives those bytes.
TEST(KeyDecoding, GlyphsOnControlBytesAreRefusedNotTakenAsKeys) {
    struct Case {
        std::string_view typed;
        const char* why;
    };
    const Case cases[] = {
        {"\xe2\x86\x90", "left arrow, byte 27: would be Esc"},
        {"\xe2\x99\xaa", "eighth note, byte 13: would be Enter"},
        {"\xe2\x97\x98", "inverse bullet, byte 8: would be Backspace"},
        {"\xe2\x80\xa2", "bullet, byte 7: would ring the bell"},
        {"\xe2\x98\xba", "smiling face, byte 1"},
        {"\xe2\x8c\x82", "house, byte 127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Decoded d = decode_all(std::string(c.typed) + "a");
        EXPECT_EQ(d.keys, (Keys{'a'}));
        EXPECT_TRUE(d.decoder.bell);
    }
    EXPECT_EQ(decode_all("\x1b").keys, (Keys{27})) << "the Esc key itself still counts";
}

TEST(KeyDecoding, RawCodePage437InputPassesBytesAsTheyAre) {
    const KeyCase cases[] = {
        {"\x82", {130}, "é in code page 437"},
        {"\xc3\xa9", {0xc3, 0xa9}, "what would be UTF-8 is two code page 437 bytes"},
        {"\xff", {255}, "no-break space"},
        {"\x1b[A", {0, 72}, "sequences as in UTF-8"},
    };
    expect_keys(std::begin(cases), std::end(cases), false);
}

TEST(KeyDecoding, CtrlCAndCtrlZAreNoKeysButRequests) {
    const Decoded c = decode_all(
        "a\x03"
        "b");
    EXPECT_EQ(c.keys, (Keys{'a', 'b'}));
    EXPECT_TRUE(c.decoder.break_key);
    EXPECT_FALSE(c.decoder.suspend_key);
    const Decoded z = decode_all("\x1a");
    EXPECT_TRUE(z.keys.empty());
    EXPECT_TRUE(z.decoder.suspend_key);
    EXPECT_FALSE(z.decoder.break_key);
}

TEST(KeyRing, KeepsOrderAcrossTheWrapAndStopsWhenFull) {
    OwnKeyRing ring;
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < KeyRing::kCapacity - 1; ++i)
            key_ring_push(ring, static_cast<std::uint8_t>(i + round));
        for (std::size_t i = 0; i < KeyRing::kCapacity - 1; ++i)
            ASSERT_EQ(key_ring_pop(ring), static_cast<std::uint8_t>(i + round));
    }
    EXPECT_TRUE(key_ring_empty(ring));
    for (std::size_t i = 0; i < KeyRing::kCapacity + 10; ++i)
        key_ring_push(ring, static_cast<std::uint8_t>(i % 251));
    EXPECT_EQ(key_ring_room(ring), 0u);
    for (std::size_t i = 0; i < KeyRing::kCapacity; ++i)
        ASSERT_EQ(key_ring_pop(ring), static_cast<std::uint8_t>(i % 251)) << "the first keep";
    EXPECT_TRUE(key_ring_empty(ring));
    EXPECT_GE(KeyRing::kCapacity, 2000u) << "a pasted paragraph fits";
}

// The keyboard buffer's limit counts keys, and a key without a character code is two bytes.
TEST(KeyRing, CountsAndDropsKeysNotBytes) {
    OwnKeyRing ring;
    ring.head = KeyRing::kCapacity - 1;  // the pair below straddles the wrap
    for (std::uint8_t b :
         {std::uint8_t{0}, std::uint8_t{72}, std::uint8_t{'H'}, std::uint8_t{0}, std::uint8_t{80}})
        key_ring_push(ring, b);
    EXPECT_EQ(key_ring_keys(ring), 3u) << "Up, the letter H, Down";
    key_ring_drop_newest(ring);
    EXPECT_EQ(ring.count, 3u) << "Down went whole, both bytes";
    key_ring_drop_newest(ring);
    EXPECT_EQ(ring.count, 2u) << "the letter H is one byte, though Up's scan code is the same";
    EXPECT_EQ(key_ring_keys(ring), 1u);
    EXPECT_EQ(key_ring_pop(ring), 0);
    EXPECT_EQ(key_ring_pop(ring), 72);
}

// The keyboard buffer's limit: set over keys already waiting it keeps the oldest; then each
// key beyond it is dropped as it is pushed, a 0 with its scan code, and `dropped` says so.
TEST(KeyRing, LimitKeepsTheOldestKeysAndDropsEachNewOneAsItComes) {
    struct LimitCase {
        std::string_view before;  // pushed before the limit
        std::size_t taken;        // bytes popped before the limit is set
        std::size_t limit;
        std::string_view after;  // pushed once it is set
        std::string_view kept;   // what pops out afterwards
        bool dropped;
        const char* why;
    };
    using namespace std::string_view_literals;
    const LimitCase cases[] = {
        {"abcdef", 0, 3, "", "abc", true, "the newest go"},
        {"ab", 0, 3, "c", "abc", false, "under the limit all stay"},
        {"ab", 0, 3, "cd", "abc", true, "the fourth, pushed, is dropped"},
        {"a\0Hbc"sv, 0, 2, "", "a\0H"sv, true, "a pair is one key, kept whole"},
        {"a"sv, 0, 2, "\0Pb\0H"sv, "a\0P"sv, true, "a pair dropped takes its scan code"},
        {"\0Hab"sv, 1, 1, "c", "Ha", true, "the scan code of a key taken is not counted"},
        {"abc", 2, 2, "de", "cd", true, "room made by taking keys is used"},
        {"abcdef", 0, 0, "gh", "abcdefgh", false, "no limit"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.why);
        OwnKeyRing ring;
        ring.head = KeyRing::kCapacity - 2;  // pairs straddle the wrap
        for (char b : c.before)
            key_ring_push(ring, static_cast<std::uint8_t>(b));
        for (std::size_t i = 0; i < c.taken; ++i)
            key_ring_pop(ring);
        key_ring_limit(ring, c.limit);
        for (char b : c.after)
            key_ring_push(ring, static_cast<std::uint8_t>(b));
        EXPECT_EQ(ring.dropped, c.dropped);
        EXPECT_EQ(drain(ring), Keys(c.kept.begin(), c.kept.end()));
        EXPECT_EQ(key_ring_keys(ring), 0u);
    }
    // With one byte of room a 0 does not fit, and its scan code must not come in alone.
    OwnKeyRing full;
    for (std::size_t i = 0; i < KeyRing::kCapacity - 1; ++i)
        key_ring_push(full, 'a');
    key_ring_push(full, 0);
    key_ring_push(full, 72);
    EXPECT_EQ(key_ring_room(full), 1u);
    EXPECT_TRUE(full.dropped);
    key_ring_push(full, 'b');
    EXPECT_EQ(key_ring_room(full), 0u) << "a key after them still fits";
}

// Keys in a copy of the ring, counted from its bytes as a reader takes them.
std::size_t recount(KeyRing ring) {
    std::size_t keys = 0;
    for (; !key_ring_empty(ring); ++keys)
        if (key_ring_pop(ring) == 0 && !key_ring_empty(ring)) key_ring_pop(ring);
    return keys;
}

// The count kept as keys come and go agrees with the bytes after every step, through many
// wraps, with a limit and without, full and empty.
TEST(KeyRing, CountOfKeysFollowsEveryPushAndPop) {
    std::mt19937 rng(19);
    OwnKeyRing ring;
    for (int step = 0; step < 20'000; ++step) {
        if (step % 5000 == 0) key_ring_limit(ring, step % 10000 == 0 ? 15 : 0);
        const auto pick = rng() % 8;
        if (pick < 3) {
            key_ring_push(ring, 0);
            key_ring_push(ring, static_cast<std::uint8_t>(1 + rng() % 200));
        } else if (pick < 7) {
            key_ring_push(ring, static_cast<std::uint8_t>(1 + rng() % 255));
        } else {
            for (auto n = rng() % 40; n > 0 && !key_ring_empty(ring); --n)
                if (key_ring_pop(ring) == 0) key_ring_pop(ring);
        }
        ASSERT_EQ(key_ring_keys(ring), recount(ring)) << "step " << step;
        if (ring.limit != 0) {
            ASSERT_LE(key_ring_keys(ring), ring.limit);
        }
    }
}

}  // namespace
}  // namespace darerod
