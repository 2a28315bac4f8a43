// The screen writer: finds the cells that differ, and for each the cheapest way there (an
// absolute or relative cursor move, or writing again the few unchanged cells between) and the
// shortest colour change, so that a frame of the menu's animation is a few dozen bytes.
#include "terminal/render.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "console/cp437.hpp"
#include "console/part.hpp"

namespace darerod {
namespace {

constexpr std::string_view kCsi = "\x1b[";
constexpr std::string_view kBeginSynchronized = "\x1b[?2026h";
constexpr std::string_view kEndSynchronized = "\x1b[?2026l";
// G0 back to ASCII and no scrolling region (a program before us may have left either),
// autowrap off so that writing the last column never wraps and the last cell never scrolls.
constexpr std::string_view kWholePaintStart = "\x1b(B\x1b[r\x1b[?7l";
constexpr std::string_view kEraseDisplay = "\x1b[2J";
// Updates touching this many cells go out as one synchronized update where the terminal has
// mode 2026: a form drawn over the menu, a step of the closing sequence.
constexpr int kLargeUpdateCells = 240;
// A run of blank cells at least this long is erased with ECH rather than written out: the
// erase and the cursor move after it cost about ten bytes.
constexpr int kShortestErasedRun = 10;

// The most a changed cell can cost: a cursor move ("Esc [ 25 ; 80 H"), a change of both
// colours and blink in 24-bit colour, and a glyph; the output buffer holds a screen of them.
constexpr std::size_t kMostBytesPerCell = 8 + 40 + 3;
static_assert(OutputBuffer::kCapacity >= kScreenCells * kMostBytesPerCell + 1024);

constexpr std::uint8_t kBlinkBit = 0x80;
constexpr std::uint8_t kBlack = 0;

// DOS colour numbers in the order of the terminal's: DOS counts blue, green, red from the
// lowest bit, the terminal red, green, blue.
constexpr int kTerminalColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// clang-format off
// The stand-ins for the control bytes in code page 437 output, each one of similar look.
constexpr std::uint8_t kControlStandIns[32] = {
    /* 0x0_ */ ' ',  0xE9, 0xE8, 'v',  0xFE, '*',  '*',  0xF9,
    /*       */ 0xDB, 'o',  0xDB, 0xE5, 0xED, 0xEB, 0x9F, '*',
    /* 0x1_ */ '>',  '<',  '|',  '!',  'P',  'S',  0xDC, '|',
    /*       */ '^',  'v',  '>',  '<',  0xC0, '-',  '^',  'v',
};
// clang-format on
// 0x7F, the house, stands in as a caret.
constexpr std::uint8_t kDeleteStandIn = '^';

int foreground(std::uint8_t attr) {
    return attr & 0x0F;
}
int background(std::uint8_t attr) {
    return (attr >> 4) & 0x07;
}
bool blinks(std::uint8_t attr) {
    return (attr & kBlinkBit) != 0;
}

// Byte 0 and the space look alike on every terminal; both go out as a space.
bool same_look(Cell a, Cell b) {
    const auto blank = [](std::uint8_t ch) { return ch == 0 ? std::uint8_t{32} : ch; };
    return blank(a.ch) == blank(b.ch) && a.attr == b.attr;
}

bool is_blank(Cell c) {
    return c.ch == 0 || c.ch == 32;
}

std::size_t at(int x, int y) {
    return static_cast<std::size_t>(cell_index(x, y));
}

// ---- Bytes ----

// A short run of bytes for one escape sequence or cursor move.
struct Piece {
    std::array<char, 64> bytes{};
    std::size_t size = 0;

    void add(std::string_view s) {
        for (char c : s)
            if (size < bytes.size()) bytes[size++] = c;
    }
    // Numbers here are counts, columns, rows and colour parts: never negative.
    void add_number(int n) {
        char digits[12];
        std::size_t length = 0;
        do {
            digits[sizeof digits - 1 - length++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0);
        add(std::string_view(digits + sizeof digits - length, length));
    }
    void add_repeated(char c, int times) {
        for (int i = 0; i < times; ++i)
            add(std::string_view(&c, 1));
    }
    std::string_view view() const { return {bytes.data(), size}; }
};

// A short piece goes as one copy of a fixed size, which the compiler makes a move or two;
// what it copies past the piece's end lies beyond the buffer's size, and the next bytes cover
// it.
[[gnu::hot]] void append_piece(OutputBuffer& out, const Piece& piece) {
    constexpr std::size_t kShort = 16;
    if (piece.size <= kShort && out.size + kShort <= OutputBuffer::kCapacity) {
        std::memcpy(out.bytes.data() + out.size, piece.bytes.data(), kShort);
        out.size += piece.size;
        return;
    }
    append_bytes(out, piece.view());
}

// Adds "Esc [ n F", the count left out when it is 1, the default.
void add_counted(Piece& p, int n, char final) {
    p.add(kCsi);
    if (n != 1) p.add_number(n);
    p.add(std::string_view(&final, 1));
}

[[gnu::hot]] Piece counted(int n, char final) {
    Piece p;
    add_counted(p, n, final);
    return p;
}

// ---- Cursor moves ----

int digits(int n) {
    return n < 10 ? 1 : n < 100 ? 2 : 3;
}

// The length of "Esc [ n F", the count left out when it is 1.
int counted_length(int n) {
    return 3 + (n == 1 ? 0 : digits(n));
}

constexpr int kReverseIndexLength = 2;  // "Esc M"
constexpr int kMostBackspaces = 4;      // beyond that "Esc [ n D" is shorter

// The moves add their bytes to one piece: a move is one piece, appended once.
void add_absolute_move(Piece& p, int x, int y) {
    p.add(kCsi);
    if (y != 1) p.add_number(y);
    if (x != 1) {
        p.add(";");
        p.add_number(x);
    }
    p.add("H");
}

int absolute_length(int x, int y) {
    return 3 + (y != 1 ? digits(y) : 0) + (x != 1 ? 1 + digits(x) : 0);
}

[[gnu::hot]] int vertical_length(int from_y, int to_y, const RenderOptions& options) {
    const int dy = to_y - from_y;
    if (dy > 0) return options.line_feeds ? std::min(dy, counted_length(dy)) : counted_length(dy);
    if (dy < 0 && options.reverse_index)
        return std::min(-dy * kReverseIndexLength, counted_length(-dy));
    return dy < 0 ? counted_length(-dy) : 0;
}

// LF never scrolls here, nor RI: the cursor never moves past the screen's edge rows.
void add_vertical_move(Piece& p, int from_y, int to_y, const RenderOptions& options) {
    const int dy = to_y - from_y;
    if (dy > 0 && options.line_feeds && dy <= counted_length(dy))
        p.add_repeated('\n', dy);
    else if (dy > 0)
        add_counted(p, dy, 'B');
    else if (dy < 0 && options.reverse_index && -dy * kReverseIndexLength < counted_length(-dy))
        for (int i = 0; i < -dy; ++i)
            p.add("\x1bM");
    else if (dy < 0)
        add_counted(p, -dy, 'A');
}

enum class Across : std::uint8_t {
    kNone,
    kColumn,
    kReturn,
    kReturnRight,
    kRight,
    kBack,
    kBackspaces
};

struct HorizontalMove {
    Across how;
    int length;
};

// Moves within a row, the cheapest first that applies; from_x is 0 when not known.
[[gnu::hot]] HorizontalMove horizontal_choice(int from_x, int to_x) {
    HorizontalMove best{Across::kColumn, counted_length(to_x)};
    const auto consider = [&best](Across how, int length) {
        if (length < best.length) best = {how, length};
    };
    if (to_x == 1)
        consider(Across::kReturn, 1);
    else
        consider(Across::kReturnRight, 1 + counted_length(to_x - 1));
    if (from_x == 0) return best;
    const int dx = to_x - from_x;
    if (dx == 0) return {Across::kNone, 0};
    if (dx > 0) consider(Across::kRight, counted_length(dx));
    if (dx < 0 && -dx <= kMostBackspaces) consider(Across::kBackspaces, -dx);
    if (dx < 0) consider(Across::kBack, counted_length(-dx));
    return best;
}

// What horizontal_choice(from_x, to_x).length is, the way aside.
[[gnu::hot]] int horizontal_length(int from_x, int to_x) {
    const int line_start = to_x == 1 ? 1 : 1 + counted_length(to_x - 1);
    const int best = std::min(counted_length(to_x), line_start);
    if (from_x == 0) return best;
    const int dx = to_x - from_x;
    if (dx == 0) return 0;
    if (dx > 0) return std::min(best, counted_length(dx));
    return std::min(std::min(best, counted_length(-dx)), -dx <= kMostBackspaces ? -dx : best);
}

void add_horizontal_move(Piece& p, int from_x, int to_x) {
    switch (horizontal_choice(from_x, to_x).how) {
        case Across::kNone:
            break;
        case Across::kColumn:
            add_counted(p, to_x, 'G');
            break;
        case Across::kReturn:
            p.add("\r");
            break;
        case Across::kReturnRight:
            p.add("\r");
            add_counted(p, to_x - 1, 'C');
            break;
        case Across::kRight:
            add_counted(p, to_x - from_x, 'C');
            break;
        case Across::kBack:
            add_counted(p, from_x - to_x, 'D');
            break;
        case Across::kBackspaces:
            p.add_repeated('\b', from_x - to_x);
            break;
    }
}

int relative_length(int from_x, int from_y, int x, int y, const RenderOptions& options) {
    return vertical_length(from_y, y, options) + horizontal_length(from_x, x);
}

// The bytes of the cheapest move from (from_x, from_y); from_y 0: the cursor is not known.
[[gnu::hot]] int move_length(int from_x, int from_y, int x, int y, const RenderOptions& options) {
    if (from_x == x && from_y == y) return 0;
    const int absolute = absolute_length(x, y);
    if (from_y == 0) return absolute;
    return std::min(absolute, relative_length(from_x, from_y, x, y, options));
}

[[gnu::hot]] void move_to(TerminalView& view, int x, int y, const RenderOptions& options,
                          OutputBuffer& out) {
    if (view.cursor_x == x && view.cursor_y == y) return;
    const bool relative = view.cursor_y != 0 && relative_length(view.cursor_x, view.cursor_y, x, y,
                                                                options) < absolute_length(x, y);
    Piece move;
    if (relative) {
        add_vertical_move(move, view.cursor_y, y, options);
        add_horizontal_move(move, view.cursor_x, x);
    } else {
        add_absolute_move(move, x, y);
    }
    append_piece(out, move);
    view.cursor_x = x;
    view.cursor_y = y;
}

// ---- Colours ----

[[gnu::hot]] void add_color(Piece& p, int dos_color, bool is_background, ColorMode colors) {
    if (colors == ColorMode::kTrueColor) {
        const std::uint32_t rgb = kVgaPalette[dos_color];
        p.add(is_background ? "48;2;" : "38;2;");
        p.add_number(static_cast<int>(rgb >> 16));
        p.add(";");
        p.add_number(static_cast<int>((rgb >> 8) & 0xFF));
        p.add(";");
        p.add_number(static_cast<int>(rgb & 0xFF));
        return;
    }
    const int base = is_background ? 40 : (dos_color & 8) ? 90 : 30;
    p.add_number(base + kTerminalColor[dos_color & 7]);
}

[[gnu::hot]] int color_length(int dos_color, ColorMode colors) {
    if (colors == ColorMode::kIndexed) return 2;
    const auto rgb = static_cast<int>(kVgaPalette[dos_color]);
    return 7 + digits(rgb >> 16) + digits((rgb >> 8) & 0xFF) + digits(rgb & 0xFF);
}

// The bytes set_pen sends (from a known pen).
int pen_length(int pen, std::uint8_t attr, ColorMode colors) {
    if (pen == attr) return 0;
    if (pen < 0) return 32;  // the whole paint's first: its order does not depend on it
    const auto from = static_cast<std::uint8_t>(pen);
    int length = 2;  // "Esc [" and "m", less the first separator
    if (foreground(from) != foreground(attr)) length += 1 + color_length(foreground(attr), colors);
    if (background(from) != background(attr)) length += 1 + color_length(background(attr), colors);
    if (blinks(from) != blinks(attr)) length += blinks(attr) ? 2 : 3;
    return length;
}

// Sends only the parts of the attribute that changed; from an unknown pen, resets every
// other rendition first (bold, underline, reverse left by an earlier program).
[[gnu::hot]] void set_pen(TerminalView& view, std::uint8_t attr, ColorMode colors,
                          OutputBuffer& out) {
    if (view.pen == attr) return;
    const bool known = view.pen >= 0;
    const auto pen = static_cast<std::uint8_t>(known ? view.pen : 0);
    Piece p;
    p.add(kCsi);
    if (!known) p.add("0;");
    const auto separate = [&p] {
        if (p.bytes[p.size - 1] != '[' && p.bytes[p.size - 1] != ';') p.add(";");
    };
    if (!known || foreground(pen) != foreground(attr)) {
        separate();
        add_color(p, foreground(attr), false, colors);
    }
    if (!known || background(pen) != background(attr)) {
        separate();
        add_color(p, background(attr), true, colors);
    }
    if (known ? blinks(pen) != blinks(attr) : blinks(attr)) {
        separate();
        p.add(blinks(attr) ? "5" : "25");
    }
    p.add("m");
    append_piece(out, p);
    view.pen = attr;
}

// ---- Glyphs ----

[[gnu::hot]] void append_glyph(std::uint8_t ch, GlyphMode glyphs, OutputBuffer& out) {
    if (glyphs == GlyphMode::kUtf8) {
        append_bytes(out, cp437_glyph(ch));
        return;
    }
    const char wire = static_cast<char>(cp437_wire_byte(ch));
    append_bytes(out, std::string_view(&wire, 1));
}

int glyph_length(std::uint8_t ch, GlyphMode glyphs) {
    return glyphs == GlyphMode::kUtf8 ? static_cast<int>(cp437_glyph(ch).size()) : 1;
}

bool same_glyph(Cell a, Cell b) {
    return same_look(a, Cell{b.ch, a.attr});
}

bool erasable(Cell c, const RenderOptions& options) {
    return is_blank(c) && !blinks(c.attr) && !options.erase_with_blanks;
}

// Writes cells from..to of row y as `shown` gives them, all in the pen, each run of one glyph
// by REP or ECH where that is shorter; the cursor ends after them.
template <typename Shown>
void write_cells(TerminalView& view, int from, int to, int y, Shown shown,
                 const RenderOptions& options, OutputBuffer& out) {
    int x = from;
    while (x <= to) {
        const Cell c = shown(x);
        int run = 1;
        while (x + run <= to && same_glyph(shown(x + run), c))
            ++run;
        const int spelled = run * glyph_length(c.ch, options.glyphs);
        const int ends_row = x + run > kScreenColumns ? 0 : 1;  // no move after an erase there
        const int erased = counted_length(run) + ends_row * counted_length(run);
        if (erasable(c, options) && run >= kShortestErasedRun && erased < spelled) {
            append_piece(out, counted(run, 'X'));  // ECH: erases in the pen's colours, stays put
            view.cursor_x = x;
            view.cursor_y = y;
            if (ends_row) move_to(view, x + run, y, options, out);
        } else if (options.repeat && run > 1 &&
                   counted_length(run - 1) < spelled - glyph_length(c.ch, options.glyphs)) {
            append_glyph(c.ch, options.glyphs, out);
            append_piece(out, counted(run - 1, 'b'));
        } else {
            for (int i = 0; i < run; ++i)
                append_glyph(shown(x + i).ch, options.glyphs, out);
        }
        for (int i = 0; i < run; ++i)
            view.cells[at(x + i, y)] = shown(x + i);
        x += run;
    }
    // Past column 80 the cursor stands at 80 or, in a wider terminal, at 81: not known.
    view.cursor_x = to < kScreenColumns ? to + 1 : 0;
    view.cursor_y = y;
}

// ---- Painting ----

// The cells of one row that look different from what the terminal shows, bit x - 1 for
// column x: found once a frame, then counted, split into spans and painted from the bits.
using RowBits = std::array<std::uint64_t, 2>;

// What differs between the terminal's view and the cells, in the rows the caller named.
struct Differences {
    std::array<RowBits, kScreenRows> rows;  // only the rows in `changed` hold anything
    RowMask changed = 0;                    // the rows with a cell that looks different
    int cells = 0;                          // how many cells look different
};

bool differs(const RowBits& bits, int x) {
    const int c = x - 1;
    return (bits[static_cast<std::size_t>(c >> 6)] >> (c & 63) & 1u) != 0;
}

// The first column from x on whose cell looks different; 0 when there is none.
int next_different(const RowBits& bits, int x) {
    for (int c = x - 1; c < kScreenColumns; c = (c | 63) + 1) {
        const std::uint64_t word = bits[static_cast<std::size_t>(c >> 6)] >> (c & 63);
        if (word != 0) return c + std::countr_zero(word) + 1;
    }
    return 0;
}

// Cells compare four at a time as words; only a word that differs is looked at cell by cell,
// where byte 0 and the space look alike. Into `found`, whose rows outside `changed` are left
// as they were: a frame of a few cells writes a few words of it, not all of it.
[[gnu::hot]] void find_differences(const TerminalView& view, const CellGrid& cells, RowMask rows,
                                   Differences& found) {
    static_assert(sizeof(Cell) == 2, "cells compare as bytes");
    found.changed = 0;
    found.cells = 0;
    // After the program has slept, these rows of both grids are far from the processor: asked
    // for all at once, they come in the time of one.
    for (RowMask left = rows & kAllRows; left != 0; left &= left - 1) {
        const auto row = at(1, std::countr_zero(left) + 1);
        // A row is 160 bytes: up to four lines, and the last cell is in the last of them.
        for (const std::size_t cell :
             {std::size_t{0}, std::size_t{32}, std::size_t{64}, std::size_t{kScreenColumns - 1}}) {
            __builtin_prefetch(&view.cells[row + cell]);
            __builtin_prefetch(&cells[row + cell]);
        }
    }
    for (RowMask left = rows & kAllRows; left != 0; left &= left - 1) {
        const int y = std::countr_zero(left) + 1;
        const Cell* shown = &view.cells[at(1, y)];
        const Cell* wanted = &cells[at(1, y)];
        RowBits bits{};
        int count = 0;
        for (int c = 0; c < kScreenColumns; c += 4) {
            std::uint64_t a = 0;
            std::uint64_t b = 0;
            std::memcpy(&a, shown + c, sizeof a);
            std::memcpy(&b, wanted + c, sizeof b);
            if (a == b) continue;
            for (int i = c; i < c + 4; ++i)
                if (!same_look(shown[i], wanted[i])) {
                    bits[static_cast<std::size_t>(i >> 6)] |= std::uint64_t{1} << (i & 63);
                    ++count;
                }
        }
        if (count == 0) continue;
        found.rows[static_cast<std::size_t>(y - 1)] = bits;
        found.changed |= row_bit(y);
        found.cells += count;
    }
}

// The clear's colours: the commonest attribute of the blank cells on black, so that the
// clear leaves most of them right. Black, so the terminal beyond 80 x 25 is black.
std::uint8_t clearing_attribute(const CellGrid& cells) {
    std::array<int, 16> counts{};
    for (Cell c : cells)
        if (is_blank(c) && background(c.attr) == kBlack && !blinks(c.attr))
            ++counts[static_cast<std::size_t>(foreground(c.attr))];
    const auto most = std::max_element(counts.begin(), counts.end());
    return *most == 0 ? std::uint8_t{7} : static_cast<std::uint8_t>(most - counts.begin());
}

void clear_whole(TerminalView& view, const CellGrid& cells, const RenderOptions& options,
                 OutputBuffer& out) {
    const std::uint8_t attr = clearing_attribute(cells);
    append_bytes(out, kWholePaintStart);
    set_pen(view, attr, options.colors, out);
    append_bytes(out, kEraseDisplay);
    view.cells.fill(Cell{32, attr});
    view.known = true;
}

// The bytes of writing again the unchanged cells from..to-1 of row y to move right; -1 where
// one of them does not stand in the pen's colours or the writing reaches `limit`.
[[gnu::hot]] int rewrite_length(const TerminalView& view, const CellGrid& cells, int pen, int from,
                                int to, int y, const RenderOptions& options, int limit) {
    int length = 0;
    for (int x = from; x < to; ++x) {
        const Cell c = view.cells[at(x, y)];
        if (c.attr != pen || !same_look(c, cells[at(x, y)])) return -1;
        length += glyph_length(c.ch, options.glyphs);
        if (length >= limit) return -1;
    }
    return length;
}

// Moves to (x, y), unless writing again the unchanged cells between costs fewer bytes.
void go_to_cell(TerminalView& view, const CellGrid& cells, int x, int y,
                const RenderOptions& options, OutputBuffer& out) {
    if (view.cursor_y == y && view.cursor_x > 0 && view.cursor_x < x) {
        const int move = move_length(view.cursor_x, y, x, y, options);
        if (rewrite_length(view, cells, view.pen, view.cursor_x, x, y, options, move) >= 0) {
            for (int gx = view.cursor_x; gx < x; ++gx)
                append_glyph(view.cells[at(gx, y)].ch, options.glyphs, out);
            view.cursor_x = x;
            return;
        }
    }
    move_to(view, x, y, options, out);
}

// How many cells from (x, y) on an erase should cover: the run of cells equal to the one at
// (x, y) within the row, up to the last of them that the terminal does not show yet.
int erasable_run(const TerminalView& view, const CellGrid& cells, int x, int y) {
    int length = 1;
    for (int n = 1; x + n <= kScreenColumns && cells[at(x + n, y)] == cells[at(x, y)]; ++n)
        if (!same_look(view.cells[at(x + n, y)], cells[at(x + n, y)])) length = n + 1;
    return length;
}

// ---- Small frames: the changed runs in the order that costs least ----

// A run of changed cells of one attribute within a row, or a run of blanks to erase.
struct Span {
    std::int16_t x, y, length;
    std::int16_t leave_x;  // where writing it leaves the cursor in its row, 0 past the edge
    std::uint8_t attr;
    bool erased;  // ECH: the cursor stays at x
};

// Frames of at most this many spans are ordered by pen; larger ones are painted by layers.
constexpr int kOrderedSpans = 24;
// Pens at most: every order of them is tried.
constexpr int kOrderedPens = 4;
static_assert(kOrderedSpans <= 32, "the planner keeps sets of spans as 32-bit masks");

struct Spans {
    std::array<Span, kOrderedSpans> spans;
    int count = 0;
};

// The frame's spans, row by row; false when there are more than kOrderedSpans.
bool find_spans(const TerminalView& view, const CellGrid& cells, const RenderOptions& options,
                const Differences& diff, Spans& found) {
    for (RowMask left = diff.changed; left != 0; left &= left - 1) {
        const int y = std::countr_zero(left) + 1;
        const RowBits& bits = diff.rows[static_cast<std::size_t>(y - 1)];
        for (int x = next_different(bits, 1); x != 0;) {
            if (found.count == kOrderedSpans) return false;
            const Cell cell = cells[at(x, y)];
            const int run = erasable(cell, options) ? erasable_run(view, cells, x, y) : 1;
            int length = 1;
            if (run < kShortestErasedRun)
                while (x + length <= kScreenColumns && differs(bits, x + length) &&
                       cells[at(x + length, y)].attr == cell.attr)
                    ++length;
            const bool erased = run >= kShortestErasedRun;
            if (erased) length = run;
            const int leave_x = erased ? x : x + length > kScreenColumns ? 0 : x + length;
            found.spans[static_cast<std::size_t>(found.count++)] =
                Span{static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y),
                     static_cast<std::int16_t>(length),
                     static_cast<std::int16_t>(leave_x),
                     cell.attr,
                     erased};
            x = x + length > kScreenColumns ? 0 : next_different(bits, x + length);
        }
    }
    return true;
}

// Where the writing stands, with the pen it writes in.
struct Pen {
    int x, y, pen;
};

// The bytes of the moves and colour change to write `span` from `p`: what differs between
// orders.
[[gnu::hot]] int step_length(const TerminalView& view, const CellGrid& cells,
                             const RenderOptions& options, const Pen& p, const Span& span) {
    int reach = move_length(p.x, p.y, span.x, span.y, options);
    if (p.y == span.y && p.x > 0 && p.x < span.x) {
        const int rewrite = rewrite_length(view, cells, p.pen, p.x, span.x, span.y, options, reach);
        if (rewrite >= 0) reach = rewrite;
    }
    return reach + pen_length(p.pen, span.attr, options.colors);
}

// Where the writing stands while an order is costed: after span `after` (kFromStart: where
// the frame starts), which fixes the place and the pen, and the bytes it took to get there.
constexpr int kFromStart = kOrderedSpans;
// More bytes than any frame's plan: no bound.
constexpr int kUnbounded = std::numeric_limits<int>::max() / 2;

struct At {
    int after = kFromStart;
    int bytes = 0;
};

// One pen's spans in an order; `last` (or -1) is the span that ends where the cursor must
// stand, put last so that no final move is needed.
enum class Walk : std::uint8_t { kDown, kUp, kNearest };

struct Order {
    std::array<std::int8_t, kOrderedSpans> spans;
    int count = 0;
    void add(int span) {
        spans[static_cast<std::size_t>(count++)] = static_cast<std::int8_t>(span);
    }
};

// Sorts the few (at most kOrderedSpans) bytes in place: a frame's handful of pens needs no
// more, and std::sort's code would be one more place a frame's path reaches into.
template <typename T, typename Before>
void sort_few(T* first, T* last, Before before) {
    for (T* i = first + 1; i < last; ++i)
        for (T* j = i; j > first && before(*j, *(j - 1)); --j)
            std::swap(*j, *(j - 1));
}

struct Planner {
    const TerminalView& view;
    const CellGrid& cells;
    const RenderOptions& options;
    const Spans& found;
    // The frame's pens, by the order they first appear in, or in ascending order where every
    // order of them is tried; each pen's spans down the screen (the order found) and up it
    // (each row still left to right), pen k's from first[k] on.
    std::array<std::uint8_t, kOrderedSpans> pens;
    int pen_count = 0;
    std::array<std::int8_t, kOrderedSpans> down;
    std::array<std::int8_t, kOrderedSpans> up;
    std::array<std::int8_t, kOrderedSpans + 1> first;
    // The bytes from where one span leaves the writing (or the frame's start) to the next span
    // written, by step_length: every order of the pens and every walk asks for the same few
    // again and again. stepped[a] bit i: steps[a * count + i] holds the step from span a
    // (row count: the start) to span i; rows of the frame's own length, so that a small
    // frame's table is a few words. Last: a frame of a few spans uses only its first words,
    // which then lie beside the rest of the planner's on the stack.
    mutable std::array<std::uint32_t, kOrderedSpans + 1> stepped;
    mutable std::array<std::int16_t, (kOrderedSpans + 1) * kOrderedSpans> steps;

    Planner(const TerminalView& v, const CellGrid& c, const RenderOptions& o, const Spans& f)
        : view(v), cells(c), options(o), found(f) {
        for (int i = 0; i <= found.count; ++i)
            stepped[static_cast<std::size_t>(i)] = 0;
        for (int i = 0; i < found.count; ++i)
            if (std::find(pens.begin(), pens.begin() + pen_count, span(i).attr) ==
                pens.begin() + pen_count)
                pens[static_cast<std::size_t>(pen_count++)] = span(i).attr;
        // Beyond a few pens, only the order they first appear in.
        if (pen_count <= kOrderedPens)
            sort_few(pens.data(), pens.data() + pen_count, std::less<>());
        int filled = 0;
        for (int k = 0; k < pen_count; ++k) {
            const std::uint8_t attr = pens[static_cast<std::size_t>(k)];
            first[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(filled);
            for (int i = 0; i < found.count; ++i)
                if (span(i).attr == attr)
                    down[static_cast<std::size_t>(filled++)] = static_cast<std::int8_t>(i);
            // Up the screen: the rows of the pen's spans from the bottom, each left to right.
            int to = filled - 1;
            int put = first[static_cast<std::size_t>(k)];
            while (to >= first[static_cast<std::size_t>(k)]) {
                int from = to;
                while (from > first[static_cast<std::size_t>(k)] &&
                       span(down[static_cast<std::size_t>(from - 1)]).y ==
                           span(down[static_cast<std::size_t>(to)]).y)
                    --from;
                for (int j = from; j <= to; ++j)
                    up[static_cast<std::size_t>(put++)] = down[static_cast<std::size_t>(j)];
                to = from - 1;
            }
        }
        first[static_cast<std::size_t>(pen_count)] = static_cast<std::int8_t>(filled);
    }

    const Span& span(int i) const { return found.spans[static_cast<std::size_t>(i)]; }

    // Where the writing stands after span `after`, or at the frame's start.
    Pen place(int after) const {
        if (after == kFromStart) return {view.cursor_x, view.cursor_y, view.pen};
        const Span& s = span(after);
        return {s.leave_x, s.y, s.attr};
    }

    // Where writing span i from p leaves the writing.
    At step(At p, int i) const {
        const int start = p.after == kFromStart ? found.count : p.after;
        const auto slot = static_cast<std::size_t>(start * found.count + i);
        std::uint32_t& row = stepped[static_cast<std::size_t>(start)];
        if ((row >> i & 1u) == 0) {
            steps[slot] = static_cast<std::int16_t>(
                step_length(view, cells, options, place(p.after), span(i)));
            row |= 1u << i;
        }
        return {i, p.bytes + steps[slot]};
    }

    // The bytes of the move from where p leaves the writing to (x, y).
    int final_move(At p, int x, int y) const {
        const Pen at = place(p.after);
        return move_length(at.x, at.y, x, y, options);
    }

    // `order` may be null: the walk is only costed.
    At take(At p, int i, Order* order) const {
        if (order != nullptr) order->add(i);
        return step(p, i);
    }

    // Appends pen k's spans to `order`, walked down the screen, up it, or each time to the
    // nearest; `last` (or -1) goes at the end. Returns where that leaves the writing. A walk
    // that reaches `limit` bytes is given up there: it can only come out dearer. Out of line:
    // called from two places, a frame's path runs through one copy of it.
    [[gnu::hot, gnu::noinline]] At walk(At p, int k, Walk how, int last, Order* order,
                                        int limit = kUnbounded) const {
        const auto from = static_cast<std::size_t>(first[static_cast<std::size_t>(k)]);
        const auto to = static_cast<std::size_t>(first[static_cast<std::size_t>(k) + 1]);
        if (how == Walk::kNearest) {
            p = walk_nearest(p, from, to, last, order, limit);
        } else {
            const auto& spans = how == Walk::kDown ? down : up;
            for (std::size_t j = from; j < to && p.bytes < limit; ++j)
                if (spans[j] != last) p = take(p, spans[j], order);
        }
        return last >= 0 && p.bytes < limit ? take(p, last, order) : p;
    }

    // Ties go to the span found first.
    At walk_nearest(At p, std::size_t from, std::size_t to, int last, Order* order,
                    int limit) const {
        std::uint32_t taken = 0;  // bit j - from
        for (;;) {
            std::size_t pick = to;
            At best{};
            for (std::size_t j = from; j < to; ++j) {
                if (down[j] == last || (taken >> (j - from) & 1u) != 0) continue;
                const At next = step(p, down[j]);
                if (pick == to || next.bytes < best.bytes) {
                    pick = j;
                    best = next;
                }
            }
            if (pick == to) return p;
            taken |= 1u << (pick - from);
            if (order != nullptr) order->add(down[pick]);
            p = best;
            if (p.bytes >= limit) return p;
        }
    }

    // The span that ends just left of where the cursor must stand, if any.
    int finishing_span(int cursor_x, int cursor_y) const {
        for (int i = 0; i < found.count; ++i)
            if (!span(i).erased && span(i).y == cursor_y && span(i).x + span(i).length == cursor_x)
                return i;
        return -1;
    }

    // Every order of the pens, each pen's spans walked the cheapest of the ways from where
    // the last left off; the cheapest whole order, the final move included. Orders that
    // share their first pens share the walks of those; once the first pens of an order cost
    // as much as the cheapest whole order, no order that starts with them is costed further.
    Order plan(int cursor_x, int cursor_y) const {
        const int finishing = finishing_span(cursor_x, cursor_y);
        std::array<std::int8_t, kOrderedSpans> order_of_pens;
        for (int k = 0; k < pen_count; ++k)
            order_of_pens[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(k);
        const auto pens_begin = order_of_pens.begin();
        const auto pens_end = order_of_pens.begin() + pen_count;
        // After[d]: where the writing stands after the first d pens; walked[d]: how pen d's
        // spans were walked.
        std::array<At, kOrderedSpans + 1> after;
        std::array<Walk, kOrderedSpans> walked;
        after[0] = At{};
        int known = 0;  // after[0..known] stand for the current order's first pens
        std::array<std::int8_t, kOrderedSpans> best_pens;
        std::array<Walk, kOrderedSpans> best_walks;
        int best_bytes = -1;
        for (;;) {
            int depth = known;
            bool dearer = false;
            while (depth < pen_count && !dearer) {
                const int k = order_of_pens[static_cast<std::size_t>(depth)];
                const bool last_pen = depth + 1 == pen_count;
                const At next = best_walk(after[static_cast<std::size_t>(depth)], k,
                                          last_span(k, last_pen, finishing), last_pen, cursor_x,
                                          cursor_y, best_bytes < 0 ? kUnbounded : best_bytes,
                                          walked[static_cast<std::size_t>(depth)]);
                after[static_cast<std::size_t>(++depth)] = next;
                dearer = best_bytes >= 0 && next.bytes >= best_bytes;
            }
            known = depth;
            if (dearer) {
                // Straight to the next order that changes one of the first `depth` pens.
                sort_few(order_of_pens.data() + depth, order_of_pens.data() + pen_count,
                         std::greater<>());
            } else {
                const At& whole = after[static_cast<std::size_t>(pen_count)];
                const int bytes = whole.bytes + final_move(whole, cursor_x, cursor_y);
                if (best_bytes < 0 || bytes < best_bytes) {
                    best_pens = order_of_pens;
                    best_walks = walked;
                    best_bytes = bytes;
                }
            }
            const auto before = order_of_pens;
            if (pen_count > kOrderedPens || !std::next_permutation(pens_begin, pens_end)) break;
            int same = 0;
            while (order_of_pens[static_cast<std::size_t>(same)] ==
                   before[static_cast<std::size_t>(same)])
                ++same;
            known = std::min(known, same);
        }
        // The cheapest order's spans, walked again.
        Order best;
        At p = after[0];
        for (int depth = 0; depth < pen_count; ++depth) {
            const int k = best_pens[static_cast<std::size_t>(depth)];
            p = walk(p, k, best_walks[static_cast<std::size_t>(depth)],
                     last_span(k, depth + 1 == pen_count, finishing), &best);
        }
        return best;
    }

    // Whether pen k's spans other than `last` lie on more than one row.
    bool several_rows(int k, int last) const {
        int row = 0;
        for (int j = first[static_cast<std::size_t>(k)]; j < first[static_cast<std::size_t>(k) + 1];
             ++j) {
            const int i = down[static_cast<std::size_t>(j)];
            if (i == last) continue;
            if (row != 0 && span(i).y != row) return true;
            row = span(i).y;
        }
        return false;
    }

    // The span pen k ends with: the finishing span, when it is the last pen's.
    int last_span(int k, bool last_pen, int finishing) const {
        return last_pen && finishing >= 0 &&
                       span(finishing).attr == pens[static_cast<std::size_t>(k)]
                   ? finishing
                   : -1;
    }

    // The cheapest walk of pen k's spans from p, the final move included for the last pen,
    // among those that come in under `bound` (the cheapest whole order yet): when none does,
    // what it returns costs `bound`, and the order it is in is no cheaper than that one.
    At best_walk(At p, int k, int last, bool last_pen, int cursor_x, int cursor_y, int bound,
                 Walk& chosen) const {
        // Only walks that may differ from the ones before are costed: one that comes out no
        // cheaper never wins. With one span to walk every way is the same; spans on one row
        // are walked up as they are down; two on two rows, down and up are both their orders,
        // and the nearest first is one of them.
        const int spans =
            first[static_cast<std::size_t>(k) + 1] - first[static_cast<std::size_t>(k)];
        const int walked = spans - (last >= 0 ? 1 : 0);
        const bool one_way = walked <= 1;
        const bool rows = !one_way && several_rows(k, last);
        At best{kFromStart, bound};
        int best_bytes = bound;
        for (Walk how : {Walk::kDown, Walk::kUp, Walk::kNearest}) {
            if (how != Walk::kDown && one_way) break;
            if (how == Walk::kUp && !rows) continue;
            if (how == Walk::kNearest && walked == 2 && rows) break;
            const At q = walk(p, k, how, last, nullptr, best_bytes);
            if (q.bytes >= best_bytes) continue;
            const int bytes = q.bytes + (last_pen ? final_move(q, cursor_x, cursor_y) : 0);
            if (bytes < best_bytes) {
                chosen = how;
                best = q;
                best_bytes = bytes;
            }
        }
        return best;
    }
};

void paint_span(TerminalView& view, const CellGrid& cells, const Span& span,
                const RenderOptions& options, OutputBuffer& out) {
    go_to_cell(view, cells, span.x, span.y, options, out);
    set_pen(view, span.attr, options.colors, out);
    if (span.erased) {
        append_piece(out, counted(span.length, 'X'));  // ECH: erases in the pen, stays put
        for (int i = 0; i < span.length; ++i)
            view.cells[at(span.x + i, span.y)] = cells[at(span.x, span.y)];
        return;
    }
    write_cells(
        view, span.x, span.x + span.length - 1, span.y,
        [&cells, &span](int x) { return cells[at(x, span.y)]; }, options, out);
}

// ---- Large updates: by layers ----

// Every cell to paint in one pass per attribute, commonest first. A pass writes on over the
// cells between two of its own where that is cheaper than moving, over cells a later pass
// paints too (as blanks); a whole paint's first pass follows the erase.
class Layers {
  public:
    Layers(TerminalView& view, const CellGrid& cells, const RenderOptions& options, bool all,
           const Differences& diff)
        : view_(view), cells_(cells), options_(options), diff_(diff), all_(all) {
        std::array<std::uint16_t, 256> counts{};
        for (int y = 1; y <= kScreenRows; ++y)
            for (int x = 1; x <= kScreenColumns; ++x)
                if (painted(x, y)) ++counts[cells[at(x, y)].attr];
        for (int a = 0; a < 256; ++a)
            if (counts[static_cast<std::size_t>(a)] > 0)
                order_[static_cast<std::size_t>(passes_++)] = static_cast<std::uint8_t>(a);
        // Commonest first, equals by attribute: a sort that needs no buffer of its own.
        std::sort(order_.begin(), order_.begin() + passes_, [&counts](auto a, auto b) {
            return counts[a] != counts[b] ? counts[a] > counts[b] : a < b;
        });
        for (int p = 0; p < passes_; ++p)
            pass_of_[order_[static_cast<std::size_t>(p)]] = static_cast<std::int16_t>(p);
        for (int y = 1; y <= kScreenRows; ++y)
            for (int x = 1; x <= kScreenColumns; ++x)
                if (painted(x, y))
                    rows_[static_cast<std::size_t>(pass_of_[cells[at(x, y)].attr])] |= row_bit(y);
    }

    void paint(OutputBuffer& out) {
        for (int p = 0; p < passes_; ++p)
            for (int y = 1; y <= kScreenRows; ++y)
                if (rows_[static_cast<std::size_t>(p)] >> (y - 1) & 1u) paint_row(p, y, out);
    }

  private:
    // A cell is painted when it differs, or with `all`.
    bool painted(int x, int y) const {
        const auto row = static_cast<std::size_t>(y - 1);
        return all_ || ((diff_.changed >> row & 1u) != 0 && differs(diff_.rows[row], x));
    }
    // The pass that paints (x, y), -1 for none: worked out from the attribute each time rather
    // than kept a cell, so that a whole paint's records take 3 kB of stack and not 7.
    int pass(int x, int y) const { return painted(x, y) ? pass_of_[cells_[at(x, y)].attr] : -1; }
    std::uint8_t pen(int p) const { return order_[static_cast<std::size_t>(p)]; }

    // May pass p write here? Its own cells and later passes', and cells done in its pen.
    bool writable(int x, int y, int p) const {
        return pass(x, y) >= p || (pass(x, y) == -1 && cells_[at(x, y)].attr == pen(p));
    }

    Cell shown(int x, int y, int p) const {
        return pass(x, y) > p ? Cell{32, pen(p)} : cells_[at(x, y)];
    }

    int gap_length(int from, int to, int y, int p) const {
        int length = 0;
        for (int x = from; x <= to; ++x)
            length += glyph_length(shown(x, y, p).ch, options_.glyphs);
        return length;
    }

    // The last cell of the run of pass p's cells from x on, joined over the gaps that cost
    // fewer bytes to write than to move over.
    int run_end(int x, int y, int p) const {
        constexpr int kLongestJoin = 8;  // the costliest move's bytes: no longer gap pays
        int end = x;
        for (int next = x + 1; next <= kScreenColumns && next - end <= kLongestJoin; ++next) {
            if (!writable(next, y, p)) break;
            if (pass(next, y) != p) continue;
            const int after = end < kScreenColumns ? end + 1 : 0;
            if (next > end + 1 &&
                gap_length(end + 1, next - 1, y, p) >= move_length(after, y, next, y, options_))
                break;
            end = next;
        }
        return end;
    }

    void paint_row(int p, int y, OutputBuffer& out) {
        for (int x = 1; x <= kScreenColumns;) {
            if (pass(x, y) != p) {
                ++x;
                continue;
            }
            const int end = run_end(x, y, p);
            move_to(view_, x, y, options_, out);
            set_pen(view_, pen(p), options_.colors, out);
            write_cells(
                view_, x, end, y, [this, y, p](int cx) { return shown(cx, y, p); }, options_, out);
            x = end + 1;
        }
    }

    TerminalView& view_;
    const CellGrid& cells_;
    const RenderOptions& options_;
    const Differences& diff_;
    bool all_;
    std::array<std::int16_t, 256> pass_of_{};  // by attribute: its pass
    std::array<std::uint8_t, 256> order_{};
    std::array<std::uint32_t, 256> rows_{};  // bit y - 1: the pass has cells in row y
    int passes_ = 0;
};

// Out of line: a first paint and a form drawn whole take this way, an animation's frame never,
// and a frame's path stays the smaller for it.
[[gnu::noinline]] void paint_by_layers(TerminalView& view, const CellGrid& cells,
                                       const RenderOptions& options, bool all,
                                       const Differences& diff, OutputBuffer& out) {
    Layers layers(view, cells, options, all, diff);
    layers.paint(out);
}

// A frame of a few spans, in the order that costs least; false, with nothing written, when
// the frame has too many. Out of line as the layered paint is, so that the two, each with its
// own large records, take the stack in turn rather than one on top of the other.
[[gnu::hot, gnu::noinline]] bool paint_by_spans(TerminalView& view, const CellGrid& cells,
                                                int cursor_x, int cursor_y,
                                                const RenderOptions& options,
                                                const Differences& diff, OutputBuffer& out) {
    Spans found;
    if (!find_spans(view, cells, options, diff, found)) return false;
    const Planner planner(view, cells, options, found);
    const Order order = planner.plan(cursor_x, cursor_y);
    for (int i = 0; i < order.count; ++i)
        paint_span(view, cells,
                   found.spans[static_cast<std::size_t>(order.spans[static_cast<std::size_t>(i)])],
                   options, out);
    return true;
}

// Every cell that differs, or with `all` every cell.
[[gnu::hot]] void paint_changes(TerminalView& view, const CellGrid& cells, int cursor_x,
                                int cursor_y, const RenderOptions& options, bool all,
                                const Differences& diff, OutputBuffer& out) {
    if (!all && view.known && paint_by_spans(view, cells, cursor_x, cursor_y, options, diff, out))
        return;
    paint_by_layers(view, cells, options, all, diff, out);
}

}  // namespace

// clang-format off
const std::uint32_t kVgaPalette[16] = {
    /* 0-3   */ 0x000000, 0x0000AA, 0x00AA00, 0x00AAAA,
    /* 4-7   */ 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,  /* 6 is brown, not dark yellow */
    /* 8-11  */ 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
    /* 12-15 */ 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};
// clang-format on

const std::string_view kRestoreTerminal = "\x1b[?2026l\x1b[0m\x1b[?7h\x1b[?25h";
const std::string_view kStartTerminal = "\x1b[?7l\x1b[?25h\x1b[?2026$p";

// A loop rather than a call: the pieces are a few bytes, and the C library's copy lies on a
// page of its own that a frame would otherwise reach into, after a sleep, for each of them.
[[gnu::hot]] void append_bytes(OutputBuffer& out, std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), OutputBuffer::kCapacity - out.size);
    char* to = out.bytes.data() + out.size;
    for (std::size_t i = 0; i < n; ++i)
        to[i] = bytes[i];
    out.size += n;
}

// Telnet clients send their type in capitals as often as not (XTERM-256COLOR): compared in
// lower case. A name too long for any terminal's is none of them.
bool terminal_type_reverse_indexes(std::string_view terminal_type) {
    char lower[64];
    if (terminal_type.size() > sizeof lower) return false;
    for (std::size_t i = 0; i < terminal_type.size(); ++i) {
        const char c = terminal_type[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view name(lower, terminal_type.size());
    if (name.starts_with("screen") || name.starts_with("tmux")) return false;
    return name.starts_with("xterm") || name.ends_with("-256color");
}

void render_repeat_probe(GlyphMode glyphs, OutputBuffer& out) {
    constexpr std::uint8_t kUpperHalfBlock = 223;  // ▀: no terminal repeats it by accident
    append_bytes(out, "\x1b[H");
    append_glyph(kUpperHalfBlock, glyphs, out);
    append_bytes(out, "\x1b[1b\x1b[6n\x1b[c");
}

bool probe_shows_repeat(int row, int column) {
    return row == 1 && column == 3;
}

EncodingAnswer encoding_probe_answer(int row, int column) {
    if (row != 1) return EncodingAnswer::kNone;
    if (column == 2) return EncodingAnswer::kUtf8;
    if (column == 3) return EncodingAnswer::kCp437;
    return EncodingAnswer::kNone;
}

std::uint8_t cp437_wire_byte(std::uint8_t glyph) {
    if (glyph < 32) return kControlStandIns[glyph];
    if (glyph == 127) return kDeleteStandIn;
    return glyph;
}

[[gnu::hot]] void render_frame(TerminalView& view, const CellGrid& cells, int cursor_x,
                               int cursor_y, const RenderOptions& options, OutputBuffer& out,
                               RowMask rows) {
    const bool whole = !view.known;
    Differences diff;
    find_differences(view, cells, whole ? RowMask{0} : rows, diff);
    const int changed = whole ? kScreenCells : diff.cells;
    if (changed == 0 && view.cursor_x == cursor_x && view.cursor_y == cursor_y) return;
    const bool synchronized =
        options.synchronized_output && (whole || changed >= kLargeUpdateCells);
    if (synchronized) append_bytes(out, kBeginSynchronized);
    if (whole) {
        clear_whole(view, cells, options, out);
        find_differences(view, cells, kAllRows, diff);  // the clear changes every row
    }
    // Where the erase may have left the wrong background, every cell is written.
    paint_changes(view, cells, cursor_x, cursor_y, options, whole && options.erase_with_blanks,
                  diff, out);
    move_to(view, cursor_x, cursor_y, options, out);
    if (synchronized) append_bytes(out, kEndSynchronized);
}

void render_bottom_line(TerminalView& view, std::string_view text, const RenderOptions& options,
                        OutputBuffer& out) {
    move_to(view, 1, kScreenRows, options, out);
    set_pen(view, 0x07, options.colors, out);
    append_bytes(out, text);
    for (int x = static_cast<int>(text.size()) + 1; x <= kScreenColumns; ++x)
        append_bytes(out, " ");
    // What follows (a prompt, a caller's client's last words, a board's menu) starts on a
    // line of its own, below the line, which the line feed scrolls up a row.
    append_bytes(out, "\r\n");
    view.known = false;
    view.cursor_x = view.cursor_y = 0;
}

void render_small_window_notice(TerminalView& view, int columns, int rows, OutputBuffer& out) {
    // One string rather than a table of words: a table of pointers is relocated, and so
    // private, in every caller's process.
    static constexpr char kNotice[] =
        "Please make this window at least 80 columns wide and 25 rows high.";
    append_bytes(out, kWholePaintStart);
    view.pen = -1;
    set_pen(view, 0x07, ColorMode::kIndexed, out);
    append_bytes(out, kEraseDisplay);
    append_bytes(out, "\x1b[H");
    int column = 0;
    int row = 1;
    for (std::string_view words = kNotice; !words.empty();) {
        const std::size_t space = std::min(words.find(' '), words.size());
        const std::string_view word = part(words, 0, space);
        words.remove_prefix(std::min(space + 1, words.size()));
        const int length = static_cast<int>(word.size());
        if (column > 0 && column + 1 + length > columns) {
            if (++row > rows) break;
            append_bytes(out, "\r\n");
            column = 0;
        }
        if (column > 0) {
            append_bytes(out, " ");
            ++column;
        }
        append_bytes(out, word);
        column += length;
    }
    view.known = false;
    view.cursor_x = 0;
    view.cursor_y = 0;
}

}  // namespace darerod
