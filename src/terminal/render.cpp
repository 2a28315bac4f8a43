// The screen writer: finds the cells that differ, and for each the cheapest way there (an
// absolute or relative cursor move, or writing again the few unchanged cells between) and the
// shortest colour change, so that a frame of the menu's animation is a few dozen bytes.
#include "terminal/render.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "console/cp437.hpp"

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
    // Not snprintf: its format parsing was a tenth of a frame's cost.
    void add_number(int n) {
        char digits[12];
        const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    void add_repeated(char c, int times) {
        for (int i = 0; i < times; ++i)
            add(std::string_view(&c, 1));
    }
    std::string_view view() const { return {bytes.data(), size}; }
};

void append_piece(OutputBuffer& out, const Piece& piece) {
    append_bytes(out, piece.view());
}

// "Esc [ n F" with the count left out when it is 1, the default.
Piece counted(int n, char final) {
    Piece p;
    p.add(kCsi);
    if (n != 1) p.add_number(n);
    p.add(std::string_view(&final, 1));
    return p;
}

Piece joined(const Piece& a, const Piece& b) {
    Piece p = a;
    p.add(b.view());
    return p;
}

// ---- Cursor moves ----

Piece absolute_move(int x, int y) {
    Piece p;
    p.add(kCsi);
    if (y != 1) p.add_number(y);
    if (x != 1) {
        p.add(";");
        p.add_number(x);
    }
    p.add("H");
    return p;
}

Piece vertical_move(int from_y, int to_y, bool line_feeds) {
    Piece p;
    const int dy = to_y - from_y;
    if (dy > 0) {
        const Piece down = counted(dy, 'B');
        if (line_feeds && dy <= static_cast<int>(down.size))
            p.add_repeated('\n', dy);  // LF never scrolls here
        else
            p = down;
    } else if (dy < 0) {
        p = counted(-dy, 'A');
    }
    return p;
}

// Moves within a row, the cheapest first that applies; from_x is 0 when not known.
Piece horizontal_move(int from_x, int to_x) {
    Piece best = counted(to_x, 'G');
    const auto consider = [&best](const Piece& p) {
        if (p.size < best.size) best = p;
    };
    Piece to_start;
    to_start.add("\r");
    if (to_x == 1)
        consider(to_start);
    else
        consider(joined(to_start, counted(to_x - 1, 'C')));
    if (from_x == 0) return best;
    const int dx = to_x - from_x;
    if (dx == 0) return Piece{};
    if (dx > 0) consider(counted(dx, 'C'));
    if (dx < 0) {
        constexpr int kMostBackspaces = 4;  // beyond that "Esc [ n D" is shorter
        if (-dx <= kMostBackspaces) {
            Piece back;
            back.add_repeated('\b', -dx);
            consider(back);
        }
        consider(counted(-dx, 'D'));
    }
    return best;
}

Piece cheapest_move(const TerminalView& view, int x, int y, const RenderOptions& options) {
    Piece best = absolute_move(x, y);
    if (view.cursor_y == 0) return best;
    const Piece relative = joined(vertical_move(view.cursor_y, y, options.line_feeds),
                                  horizontal_move(view.cursor_x, x));
    return relative.size < best.size ? relative : best;
}

void move_to(TerminalView& view, int x, int y, const RenderOptions& options, OutputBuffer& out) {
    if (view.cursor_x == x && view.cursor_y == y) return;
    append_piece(out, cheapest_move(view, x, y, options));
    view.cursor_x = x;
    view.cursor_y = y;
}

// ---- Colours ----

void add_color(Piece& p, int dos_color, bool is_background, ColorMode colors) {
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

// Sends only the parts of the attribute that changed; from an unknown pen, resets every
// other rendition first (bold, underline, reverse left by an earlier program).
void set_pen(TerminalView& view, std::uint8_t attr, ColorMode colors, OutputBuffer& out) {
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

void append_glyph(std::uint8_t ch, GlyphMode glyphs, OutputBuffer& out) {
    if (glyphs == GlyphMode::kUtf8) {
        append_bytes(out, cp437_glyph(ch));
        return;
    }
    const char wire = static_cast<char>(cp437_wire_byte(ch));
    append_bytes(out, std::string_view(&wire, 1));
}

std::size_t glyph_length(std::uint8_t ch, GlyphMode glyphs) {
    return glyphs == GlyphMode::kUtf8 ? cp437_glyph(ch).size() : 1;
}

// ---- Painting ----

// A frame of the animation changes a few rows: the rest are passed over a row at a time.
bool same_row(const TerminalView& view, const CellGrid& cells, std::size_t first) {
    return std::memcmp(&view.cells[first], &cells[first], kScreenColumns * sizeof(Cell)) == 0;
}

int changed_cells(const TerminalView& view, const CellGrid& cells) {
    // The common case at a pause or a key wait, when nothing has changed, in one memcmp.
    static_assert(sizeof(Cell) == 2, "cells compare as bytes");
    if (std::memcmp(view.cells.data(), cells.data(), sizeof cells) == 0) return 0;
    int changed = 0;
    for (std::size_t row = 0; row < cells.size(); row += kScreenColumns) {
        if (same_row(view, cells, row)) continue;
        for (std::size_t i = row; i < row + kScreenColumns; ++i)
            if (!same_look(view.cells[i], cells[i])) ++changed;
    }
    return changed;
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

// Moves to (x, y), unless writing again the unchanged cells between costs fewer bytes; that
// is possible only where they already stand in the pen's colours.
void go_to_cell(TerminalView& view, int x, int y, const RenderOptions& options, OutputBuffer& out) {
    if (view.cursor_y == y && view.cursor_x > 0 && view.cursor_x < x) {
        const Piece move = cheapest_move(view, x, y, options);
        std::size_t rewrite = 0;
        for (int gx = view.cursor_x; gx < x && rewrite <= move.size; ++gx) {
            const Cell c = view.cells[at(gx, y)];
            if (c.attr != view.pen)
                rewrite = move.size + 1;
            else
                rewrite += glyph_length(c.ch, options.glyphs);
        }
        if (rewrite < move.size) {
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

// Writes the changed cell at (x, y), or erases the run of blanks it starts; returns the
// column after what was done.
int paint_at(TerminalView& view, const CellGrid& cells, int x, int y, const RenderOptions& options,
             OutputBuffer& out) {
    const Cell cell = cells[at(x, y)];
    go_to_cell(view, x, y, options, out);
    set_pen(view, cell.attr, options.colors, out);
    const bool erasable = is_blank(cell) && !blinks(cell.attr) && !options.erase_with_blanks;
    const int run = erasable ? erasable_run(view, cells, x, y) : 1;
    if (run >= kShortestErasedRun) {
        append_piece(out, counted(run, 'X'));  // ECH: erases in the pen's colours, stays put
        for (int i = 0; i < run; ++i)
            view.cells[at(x + i, y)] = cell;
        return x + run;
    }
    append_glyph(cell.ch, options.glyphs, out);
    view.cells[at(x, y)] = cell;
    // Past column 80 the cursor stands at 80 or, in a wider terminal, at 81: not known.
    view.cursor_x = x < kScreenColumns ? x + 1 : 0;
    return x + 1;
}

// Every cell that differs, or with `all` every cell.
void paint_changes(TerminalView& view, const CellGrid& cells, const RenderOptions& options,
                   bool all, OutputBuffer& out) {
    for (int y = 1; y <= kScreenRows; ++y) {
        if (!all && same_row(view, cells, at(1, y))) continue;
        int x = 1;
        while (x <= kScreenColumns) {
            if (!all && same_look(view.cells[at(x, y)], cells[at(x, y)]))
                ++x;
            else
                x = paint_at(view, cells, x, y, options, out);
        }
    }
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
const std::string_view kStartTerminal = "\x1b[?7l\x1b[?25h\x1b[?2026$p\x1b[c";

void append_bytes(OutputBuffer& out, std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), OutputBuffer::kCapacity - out.size);
    std::copy_n(bytes.data(), n, out.bytes.data() + out.size);
    out.size += n;
}

std::uint8_t cp437_wire_byte(std::uint8_t glyph) {
    if (glyph < 32) return kControlStandIns[glyph];
    if (glyph == 127) return kDeleteStandIn;
    return glyph;
}

void render_frame(TerminalView& view, const CellGrid& cells, int cursor_x, int cursor_y,
                  const RenderOptions& options, OutputBuffer& out) {
    const bool whole = !view.known;
    const int changed = whole ? kScreenCells : changed_cells(view, cells);
    if (changed == 0 && view.cursor_x == cursor_x && view.cursor_y == cursor_y) return;
    const bool synchronized =
        options.synchronized_output && (whole || changed >= kLargeUpdateCells);
    if (synchronized) append_bytes(out, kBeginSynchronized);
    if (whole) clear_whole(view, cells, options, out);
    // Where the erase may have left the wrong background, every cell is written.
    paint_changes(view, cells, options, whole && options.erase_with_blanks, out);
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
    append_bytes(out, "\r\n");
    view.known = false;
    view.cursor_x = view.cursor_y = 0;
}

void render_small_window_notice(TerminalView& view, int columns, int rows, OutputBuffer& out) {
    static constexpr std::string_view kNoticeWords[] = {
        "Please",  "make", "this", "window", "at",   "least", "80",
        "columns", "wide", "and",  "25",     "rows", "high.",
    };
    append_bytes(out, kWholePaintStart);
    view.pen = -1;
    set_pen(view, 0x07, ColorMode::kIndexed, out);
    append_bytes(out, kEraseDisplay);
    append_bytes(out, "\x1b[H");
    int column = 0;
    int row = 1;
    for (std::string_view word : kNoticeWords) {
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
