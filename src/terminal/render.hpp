// The terminal's screen writer: the bytes that bring a terminal from what it shows (a
// TerminalView) to a console grid and cursor, with the fewest cursor moves and colour changes.
// It knows every escape sequence the program sends; it touches no terminal itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/console.hpp"

namespace darerod {

enum class GlyphMode : std::uint8_t {
    kUtf8,   // each glyph as its Unicode character
    kCp437,  // each glyph as its code page 437 byte; the control bytes by stand-ins
};

enum class ColorMode : std::uint8_t {
    kIndexed,    // the terminal's 16 colours (SGR 30-37, 90-97, 40-47)
    kTrueColor,  // the VGA text palette as 24-bit colours (SGR 38;2 and 48;2)
};

struct RenderOptions {
    GlyphMode glyphs = GlyphMode::kUtf8;
    ColorMode colors = ColorMode::kIndexed;
    bool synchronized_output = false;  // the terminal has mode 2026: wrap large updates in it
    // The terminal erases in its default background, not the current one (GNU screen's
    // default): blanks are written as spaces, never erased with ECH or ED.
    bool erase_with_blanks = false;
    // LF moves down a row in the same column. Not across a network: a caller's client or its
    // tty may well turn LF into a new line.
    bool line_feeds = true;
    // REP ("Esc [ n b"): the last glyph again n times. Only once the terminal has shown that
    // it repeats a block glyph (render_repeat_probe); rxvt-unicode and GNU screen ignore REP,
    // tmux repeats only an ASCII character.
    bool repeat = false;
    // RI ("Esc M") moves up a row in the same column, for two bytes (never scrolls here: the
    // cursor is never on the top row when it is sent).
    bool reverse_index = false;
};

// Terminal types known to honour RI: xterm's family (and the browser's xterm.js, which names
// itself xterm-256color) and other terminals' 256-colour entries, but not GNU screen's or
// tmux's, whose TERM says nothing of the terminal beyond them.
bool terminal_type_reverse_indexes(std::string_view terminal_type);

// What the writer knows the terminal shows in its top left 80 x 25 cells.
struct TerminalView {
    CellGrid cells{};    // the console cells the terminal shows
    bool known = false;  // false: the next frame clears the terminal and paints it whole
    int cursor_x = 0;    // the terminal's cursor, 1-80; 0 when not known
    int cursor_y = 0;    // 1-25; 0 when not known
    int pen = -1;        // the attribute the terminal's colours stand at; -1 when not known
};

// A frame's bytes, in fixed storage large enough for the costliest whole paint.
struct OutputBuffer {
    static constexpr std::size_t kCapacity = 160 * 1024;

    // The size first: with the first bytes, which a small frame alone uses, it shares a page.
    std::size_t size = 0;               // bytes in use
    std::array<char, kCapacity> bytes;  // only the first `size` hold anything

    std::string_view view() const { return {bytes.data(), size}; }
};

void append_bytes(OutputBuffer& out, std::string_view bytes);

// The probe for REP, sent with the first paint: at the top left cell one block glyph (the
// upper half block), REP once, a request for the cursor position, then the request for the
// device attributes. Terminals answer in order and every one answers the attributes, so
// their answer ends the wait for the position. The paint that follows clears both cells.
void render_repeat_probe(GlyphMode glyphs, OutputBuffer& out);
// Whether the cursor position reported after the probe shows that the glyph was repeated:
// the cursor two columns on from the top left cell. A terminal that ignores REP, or repeats
// only ASCII, reports it one column on.
bool probe_shows_repeat(int row, int column);

// What a terminal's answer to the encoding probe says of it.
enum class EncodingAnswer : std::uint8_t {
    kNotAsked,  // no probe went out
    kAwaited,   // asked, and no answer yet
    kUtf8,      // the two bytes made one character: it decodes UTF-8
    kCp437,     // each byte showed as a glyph of its own: it shows bytes raw
    kNone,      // no answer is coming, or the answer made no sense
};

// The encoding probe, sent before anything else is drawn: at the top left cell a character of
// two bytes in UTF-8 (é, whose bytes are the code page 437 glyphs ├⌐, neither of them a C1
// control), a request for the cursor position, then back to the line's start and the line
// erased. A terminal that decodes UTF-8 reports the cursor one column on, one that shows each
// byte two columns on. The way back is "Esc [ H" rather than CR: it goes out with telnet's
// offers, before binary mode is agreed, when a CR would travel as CR NUL and a client already
// in binary mode would pass the NUL on to its terminal.
inline constexpr std::string_view kEncodingProbe = "\x1b[H\xC3\xA9\x1b[6n\x1b[H\x1b[K";
// What the cursor position reported after the encoding probe says.
EncodingAnswer encoding_probe_answer(int row, int column);

// Stand-ins for the bytes 0-31 and 127 when glyphs go out as raw code page 437: every one of
// them acts as a control in some terminal, so a byte of similar look takes its place.
std::uint8_t cp437_wire_byte(std::uint8_t glyph);

// The 24-bit colour of each DOS colour number in the VGA text palette, as 0xRRGGBB.
extern const std::uint32_t kVgaPalette[16];

// Appends the bytes for one frame: the cells that differ from `view`, then the cursor at
// (cursor_x, cursor_y). An unknown view is cleared and painted whole. Updates `view`. Only
// the rows in `rows` are compared: the caller knows the others are as the view has them.
void render_frame(TerminalView& view, const CellGrid& cells, int cursor_x, int cursor_y,
                  const RenderOptions& options, OutputBuffer& out, RowMask rows = kAllRows);

// Appends the bytes that show the notice asking for a larger window in a terminal of
// columns x rows, and forgets the view, so that the next frame paints the screen whole.
void render_small_window_notice(TerminalView& view, int columns, int rows, OutputBuffer& out);

// Appends the bytes that write `text` (ASCII) on the bottom row, light grey on black, the rest
// of the row blank, and a line end after it: the last words of a session that a limit ended.
void render_bottom_line(TerminalView& view, std::string_view text, const RenderOptions& options,
                        OutputBuffer& out);

// The bytes that give the terminal back: colours reset, autowrap on, cursor shown, any
// synchronized update ended. Safe to send from a signal handler mid-frame.
extern const std::string_view kRestoreTerminal;
// Sent once at start: autowrap off, cursor shown, and the query for mode 2026.
extern const std::string_view kStartTerminal;

}  // namespace darerod
