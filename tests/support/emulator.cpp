// The libvterm emulator for tests, and what a terminal must show for each console cell,
// written down here apart from the screen writer's own tables.
#include "support/emulator.hpp"

#include <cstdio>

#include "console/cp437.hpp"

namespace darerod::testing {
namespace {

// DOS colour number -> the terminal's colour index: DOS 1 is blue, 4 red, 6 brown (the
// terminal's 3, yellow); 8-15 are the bright ones, 8 above their dark partners.
constexpr int kTerminalIndex[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The VGA text palette.
// clang-format off
constexpr std::uint8_t kVga[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};
// clang-format on

VTermColor color_of(int dos_color, bool is_background, ColorMode colors) {
    // The flag picks the encoding only: true colour takes the VGA triple as it stands, and indexed
    // mode goes through the terminal's own numbering. dos_color must be 0-15, as it indexes kVga
    // directly.
    VTermColor c{};
    if (colors == ColorMode::kTrueColor) {
        const auto& rgb = kVga[dos_color];
        vterm_color_rgb(&c, rgb[0], rgb[1], rgb[2]);
    } else {
        // DOS 12, bright red, as a foreground: 12 & 7 is 4, which maps to 1, and 8 more gives
        // index 9. A background is held to the eight dark colours.
        const int index =
            kTerminalIndex[dos_color & 7] + (!is_background && dos_color >= 8 ? 8 : 0);
        vterm_color_indexed(&c, static_cast<std::uint8_t>(index));
    }
    return c;
}

// An indexed colour and an RGB one count as different even if they would look alike, so a program
// that writes in the wrong colour mode is caught.
bool same_color(const VTermColor& a, const VTermColor& b) {
    if (VTERM_COLOR_IS_INDEXED(&a) != VTERM_COLOR_IS_INDEXED(&b)) return false;
    if (VTERM_COLOR_IS_DEFAULT_FG(&a) || VTERM_COLOR_IS_DEFAULT_BG(&a)) return false;
    if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

// Bold takes part although expected_cell leaves it false: a program that makes bright colours with
// bold fails the comparison.
bool same_cell(const EmulatorCell& a, const EmulatorCell& b) {
    return a.glyph == b.glyph && same_color(a.fg, b.fg) && same_color(a.bg, b.bg) &&
           a.blink == b.blink && a.bold == b.bold;
}

std::string describe_color(const VTermColor& c) {
    char text[32];
    // The default test comes first because libvterm marks defaults with extra flags on a colour
    // that is still indexed or RGB, and the later branches would print it as an ordinary one.
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c))
        std::snprintf(text, sizeof text, "default");
    else if (VTERM_COLOR_IS_INDEXED(&c))
        std::snprintf(text, sizeof text, "index %d", c.indexed.idx);
    else
        std::snprintf(text, sizeof text, "#%02X%02X%02X", c.rgb.red, c.rgb.green, c.rgb.blue);
    return text;
}

// Goes through the glyph's UTF-8 form, so the result can be compared directly with the code points
// libvterm stores in its cells.
char32_t glyph_of(std::uint8_t byte) {
    char32_t code_point = 0;
    decode_utf8(cp437_glyph(byte), code_point);
    return code_point;
}

}  // namespace

Emulator::Emulator(int columns, int rows, GlyphMode input)
    : vterm_(vterm_new(rows, columns)), columns_(columns), rows_(rows), input_(input) {
    // UTF-8 is on in both input modes, since feed() turns code page 437 bytes into UTF-8 before
    // libvterm gets them.
    vterm_set_utf8(vterm_, 1);
    screen_ = vterm_obtain_screen(vterm_);
    callbacks_.bell = bell_callback;
    // libvterm keeps the pointers to callbacks_ and to this object, so both must stay at one
    // address while the emulator lives; the deleted copy operations guard that.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    // libvterm wants a hard reset before a new screen is used; it clears the cells and the cursor
    // state.
    vterm_screen_reset(screen_, 1);
    vterm_output_set_callback(vterm_, reply_callback, this);
}

Emulator::~Emulator() {
    // The screen and state layers belong to the VTerm and go with it, so screen_ must not be freed
    // separately.
    vterm_free(vterm_);
}

void Emulator::reply_callback(const char* bytes, std::size_t length, void* self) {
    auto* emulator = static_cast<Emulator*>(self);
    // Until on_reply() has set a receiver, answers to queries are dropped.
    if (emulator->reply_) emulator->reply_(std::string_view(bytes, length));
}

int Emulator::bell_callback(void* self) {
    ++static_cast<Emulator*>(self)->bells_;
    // A nonzero result tells libvterm that the event was handled.
    return 1;
}

// Output may be cut anywhere between calls: libvterm keeps its parser state, and in code page 437
// each byte is translated on its own.
void Emulator::feed(std::string_view bytes) {
    if (input_ == GlyphMode::kUtf8) {
        vterm_input_write(vterm_, bytes.data(), bytes.size());
        return;
    }
    // Escape sequences are ASCII, so every byte from 128 on is a glyph.
    std::string translated;
    for (char c : bytes) {
        // char may be signed, and then a byte such as 0xC4 would be negative and pass the test for
        // ASCII below.
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80)
            translated += c;
        else
            translated += cp437_glyph(b);
    }
    vterm_input_write(vterm_, translated.data(), translated.size());
}

void Emulator::resize(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    // libvterm takes rows before columns, the reverse of this class. The stored sizes must change
    // along with it, because row_text() and the check beyond the screen loop over them.
    vterm_set_size(vterm_, rows, columns);
}

EmulatorCell Emulator::cell(int x, int y) const {
    VTermScreenCell raw{};
    // Positions here start at 1 and libvterm's at 0: cell (80, 25) is row 24, column 79.
    vterm_screen_get_cell(screen_, VTermPos{y - 1, x - 1}, &raw);
    EmulatorCell c;
    // An erased cell holds no character, which looks the same as a space and is reported as one.
    // Only the first code point of a cell is kept; combining marks after it are ignored.
    c.glyph = raw.chars[0] == 0 ? U' ' : static_cast<char32_t>(raw.chars[0]);
    c.fg = raw.fg;
    c.bg = raw.bg;
    c.blink = raw.attrs.blink != 0;
    c.bold = raw.attrs.bold != 0;
    return c;
}

int Emulator::cursor_x() const {
    VTermPos pos{};
    // The cursor belongs to libvterm's state layer, not to the screen layer that holds the cells.
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
    return pos.col + 1;
}

int Emulator::cursor_y() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
    return pos.row + 1;
}

// Each cell adds one code point, so columns line up when printed, but the byte length is greater
// than the column count once a glyph is outside ASCII.
std::string Emulator::row_text(int y, int last_column) const {
    std::string text;
    const int last = last_column > 0 ? last_column : columns_;
    for (int x = 1; x <= last; ++x)
        text += utf8_of(cell(x, y).glyph);
    return text;
}

// Picks the shortest UTF-8 form by range, then puts six bits in each continuation byte. U+2588
// takes the three-byte branch: 0xE0 | 2, 0x80 | 0x16 and 0x80 | 0x08 give E2 96 88.
std::string utf8_of(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// A bright white A on blue in indexed mode reads: U+0041 'A' fg index 15, bg index 4.
std::string describe(const EmulatorCell& c) {
    char text[64];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c.glyph));
    return std::string(text) + " '" + utf8_of(c.glyph) + "' fg " + describe_color(c.fg) + ", bg " +
           describe_color(c.bg) + (c.blink ? ", blinking" : "") + (c.bold ? ", bold" : "");
}

std::string screen_text(const Emulator& emulator) {
    std::string s;
    for (int y = 1; y <= 25; ++y)
        s += emulator.row_text(y) + "\n";
    return s;
}

// Splits the attribute byte: bits 0-3 are the foreground, 4-6 the background and 7 blink. 0x9E
// gives foreground 14, background 1 and blink; in indexed mode those become indexes 11 and 4.
EmulatorCell expected_cell(Cell cell, const RenderOptions& options) {
    EmulatorCell e;
    std::uint8_t shown = cell.ch;
    // In code page 437 mode the byte sent can differ from the one in the grid, so the expected
    // glyph follows the byte sent.
    if (options.glyphs == GlyphMode::kCp437) shown = cp437_wire_byte(cell.ch);
    e.glyph = shown == 0 ? U' ' : glyph_of(shown);
    e.fg = color_of(cell.attr & 0x0F, false, options.colors);
    e.bg = color_of((cell.attr >> 4) & 0x07, true, options.colors);
    e.blink = (cell.attr & 0x80) != 0;
    return e;
}

// Cells are checked row by row and the cursor last, so a cursor message means that all the cells
// already matched.
std::string compare_screen(const Emulator& emulator, const CellGrid& cells, int cursor_x,
                           int cursor_y, const RenderOptions& options) {
    for (int y = 1; y <= kScreenRows; ++y) {
        for (int x = 1; x <= kScreenColumns; ++x) {
            const Cell cell = cells[static_cast<std::size_t>(cell_index(x, y))];
            const EmulatorCell want = expected_cell(cell, options);
            const EmulatorCell got = emulator.cell(x, y);
            if (same_cell(want, got)) continue;
            // The expected row is built only on a mismatch, through expected_cell, so both printed
            // rows hold glyphs as a terminal shows them and not raw bytes.
            std::string expected_row;
            for (int i = 1; i <= kScreenColumns; ++i)
                expected_row += utf8_of(
                    expected_cell(cells[static_cast<std::size_t>(cell_index(i, y))], options)
                        .glyph);
            char where[96];
            std::snprintf(where, sizeof where,
                          "row %d differs first at column %d (byte %d, "
                          "attribute 0x%02X)\n",
                          y, x, cell.ch, cell.attr);
            return std::string(where) + "  expected |" + expected_row + "|\n  observed |" +
                   emulator.row_text(y, kScreenColumns) + "|\n  expected " + describe(want) +
                   "\n  observed " + describe(got) + "\n";
        }
    }
    if (emulator.cursor_x() != cursor_x || emulator.cursor_y() != cursor_y) {
        char text[96];
        std::snprintf(text, sizeof text, "cursor at (%d, %d), expected (%d, %d)\n",
                      emulator.cursor_x(), emulator.cursor_y(), cursor_x, cursor_y);
        return text;
    }
    return {};
}

std::string check_black_beyond_screen(const Emulator& emulator) {
    for (int y = 1; y <= emulator.rows(); ++y) {
        for (int x = 1; x <= emulator.columns(); ++x) {
            if (x <= kScreenColumns && y <= kScreenRows) continue;
            const EmulatorCell c = emulator.cell(x, y);
            // A default background does not count as black, since a real terminal may give it any
            // colour; the program must have set black itself. The foreground is not checked, as a
            // blank does not show it.
            const bool black =
                !VTERM_COLOR_IS_DEFAULT_BG(&c.bg) &&
                (VTERM_COLOR_IS_INDEXED(&c.bg)
                     ? c.bg.indexed.idx == 0
                     : c.bg.rgb.red == 0 && c.bg.rgb.green == 0 && c.bg.rgb.blue == 0);
            if (c.glyph != U' ' || !black) {
                char text[64];
                std::snprintf(text, sizeof text, "cell (%d, %d) beyond the screen: ", x, y);
                return text + describe(c) + "\n";
            }
        }
    }
    return {};
}

}  // namespace darerod::testing
