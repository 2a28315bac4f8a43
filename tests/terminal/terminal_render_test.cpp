// The screen writer, its bytes fed straight into a real terminal emulator (libvterm): the
// emulator must show exactly the console's grid after every frame, in every output mode,
// and the bytes must stay few.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "support/emulator.hpp"
#include "terminal/render.hpp"

namespace darerod {
namespace {

using testing::compare_screen;
using testing::Emulator;

struct Mode {
    RenderOptions options;
    const char* why;
};

const Mode kModes[] = {
    {{GlyphMode::kUtf8, ColorMode::kIndexed, false}, "UTF-8 glyphs, 16 colours"},
    {{GlyphMode::kCp437, ColorMode::kIndexed, false}, "code page 437 bytes, 16 colours"},
    {{GlyphMode::kUtf8, ColorMode::kTrueColor, false}, "UTF-8 glyphs, VGA palette"},
    {{GlyphMode::kCp437, ColorMode::kTrueColor, true}, "code page 437, VGA palette, mode 2026"},
    {{GlyphMode::kUtf8, ColorMode::kIndexed, false, true},
     "GNU screen: blanks written, not erased"},
    {{GlyphMode::kCp437, ColorMode::kIndexed, false, false, false}, "a network: no LF moves"},
    {{GlyphMode::kUtf8, ColorMode::kIndexed, false, false, true, true, true},
     "xterm: REP and RI, 16 colours"},
    {{GlyphMode::kUtf8, ColorMode::kTrueColor, true, false, false, true, true},
     "the browser's terminal: REP and RI, VGA palette, mode 2026, no LF moves"},
    {{GlyphMode::kCp437, ColorMode::kIndexed, false, false, true, true, false},
     "REP alone, code page 437"},
};

// Every glyph, every attribute, and a mixture over the rest of the screen.
CellGrid every_glyph_and_colour() {
    CellGrid cells{};
    for (int i = 0; i < kScreenCells; ++i) {
        const auto n = static_cast<std::size_t>(i);
        if (i < 256)
            cells[n] = Cell{static_cast<std::uint8_t>(i), 0x07};
        else if (i < 512)
            cells[n] = Cell{static_cast<std::uint8_t>('a' + i % 26), static_cast<std::uint8_t>(i)};
        else
            cells[n] =
                Cell{static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13 + 5)};
    }
    return cells;
}

// What another program may have left in the terminal: text in bold reverse colours, line
// drawing in G0, a scrolling region, autowrap on.
constexpr std::string_view kLeftovers =
    "\x1b[1;4;7;31;43mleft over by another program\x1b[5;10r\x1b(0lqqk\x1b[?7h\x1b[20;70H";

struct Screen {
    explicit Screen(const RenderOptions& o) : options(o), emulator(80, 25, o.glyphs) {
        emulator.feed(kLeftovers);
    }
    // Renders a frame, feeds it to the emulator, returns its bytes.
    std::string frame(const CellGrid& cells, int x, int y, RowMask rows = kAllRows) {
        out.size = 0;
        render_frame(view, cells, x, y, options, out, rows);
        emulator.feed(out.view());
        return std::string(out.view());
    }

    RenderOptions options;
    Emulator emulator;
    TerminalView view;
    OutputBuffer out;
};

// Under GNU screen an erase leaves the terminal's default background, and across a network a
// client may turn LF into a new line: neither is ever sent there.
TEST(TerminalRender, TerminalsThatEraseOrFeedLinesTheirOwnWayGetNeither) {
    CellGrid cells{};
    cells.fill(Cell{' ', 0x47});
    for (int y = 1; y <= kScreenRows; y += 2)
        cells[static_cast<std::size_t>(cell_index(40, y))] = Cell{'#', 0x07};
    Screen screen_like(RenderOptions{GlyphMode::kUtf8, ColorMode::kIndexed, false, true});
    const std::string whole = screen_like.frame(cells, 1, 1);
    EXPECT_EQ(whole.find("X"), std::string::npos) << "no ECH";
    // The clear only blanks what lies beyond 80 x 25; every cell of the screen is written
    // (some twice: a pass may write blanks over cells that a later pass paints).
    const std::size_t clear = whole.find("\x1b[2J");
    ASSERT_NE(clear, std::string::npos);
    const auto written =
        std::count(whole.begin() + static_cast<std::ptrdiff_t>(clear), whole.end(), ' ') +
        std::count(whole.begin() + static_cast<std::ptrdiff_t>(clear), whole.end(), '#');
    EXPECT_GE(written, kScreenCells);
    EXPECT_EQ(compare_screen(screen_like.emulator, cells, 1, 1, screen_like.options), "");

    Screen network(RenderOptions{GlyphMode::kCp437, ColorMode::kIndexed, false, false, false});
    network.frame(cells, 1, 1);
    for (int y = 1; y <= kScreenRows; y += 2)
        cells[static_cast<std::size_t>(cell_index(40, y))] = Cell{'*', 0x07};
    const std::string column = network.frame(cells, 40, 25);
    EXPECT_EQ(column.find('\n'), std::string::npos) << "cursor moves down by CUD, not LF";
    EXPECT_EQ(compare_screen(network.emulator, cells, 40, 25, network.options), "");
}

TEST(TerminalRender, FirstPaintShowsEveryGlyphAndColourExactly) {
    const CellGrid cells = every_glyph_and_colour();
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.why);
        Screen screen(mode.options);
        screen.frame(cells, 17, 9);
        EXPECT_EQ(compare_screen(screen.emulator, cells, 17, 9, mode.options), "");
        EXPECT_TRUE(screen.view.known);
    }
}

// Random frames: a few cells, many cells, runs of blanks, a clear to a new colour, the last
// cell; after each the emulator must show the grid.
TEST(TerminalRender, EveryFrameOfADiffLeavesTheTerminalExact) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.why);
        std::mt19937 random(1994);
        const auto below = [&random](int n) {
            return static_cast<int>(random() % static_cast<unsigned>(n));
        };
        Screen screen(mode.options);
        CellGrid cells = every_glyph_and_colour();
        for (int frame = 0; frame < 200; ++frame) {
            const int kind = below(10);
            const int changes = kind < 6 ? 1 + below(12) : kind < 9 ? 300 : 0;
            for (int i = 0; i < changes; ++i)
                cells[static_cast<std::size_t>(below(kScreenCells))] = Cell{
                    static_cast<std::uint8_t>(below(256)), static_cast<std::uint8_t>(below(256))};
            if (kind == 9) cells.fill(Cell{32, static_cast<std::uint8_t>(below(128))});
            if (frame % 4 == 0) {
                const int start = below(kScreenCells - 80);
                const Cell blank{static_cast<std::uint8_t>(below(2) ? 32 : 0),
                                 static_cast<std::uint8_t>(below(256))};
                for (int i = 0; i < 5 + below(70); ++i)
                    cells[static_cast<std::size_t>(start + i)] = blank;
            }
            if (frame % 7 == 0)
                cells[kScreenCells - 1] = Cell{'#', static_cast<std::uint8_t>(below(256))};
            const int x = 1 + below(80), y = 1 + below(25);
            screen.frame(cells, x, y);
            const std::string differs = compare_screen(screen.emulator, cells, x, y, mode.options);
            ASSERT_EQ(differs, "") << "after frame " << frame;
        }
    }
}

TEST(TerminalRender, UnchangedFrameWritesNothingAndSmallChangesStaySmall) {
    const RenderOptions options;
    Screen screen(options);
    CellGrid cells{};
    cells.fill(Cell{'.', 0x07});
    screen.frame(cells, 1, 25);
    EXPECT_EQ(screen.frame(cells, 1, 25), "") << "nothing changed: no byte";
    EXPECT_LE(screen.frame(cells, 2, 25).size(), 3u) << "the cursor one column on";

    cells[static_cast<std::size_t>(cell_index(40, 12))].ch = '*';
    const std::string one = screen.frame(cells, 2, 25);
    EXPECT_LE(one.size(), 16u) << "one glyph, a move there and a move back: " << one;
    EXPECT_EQ(one.find("\x1b[0"), std::string::npos) << "no reset of the colours";

    for (int x = 30; x < 35; ++x)
        cells[static_cast<std::size_t>(cell_index(x, 5))] = Cell{'h', 0x1E};
    const std::string run = screen.frame(cells, 2, 25);
    EXPECT_LE(run.size(), 5u + 8 + 12 + 8) << "five cells in a row need one move: " << run;
    EXPECT_EQ(compare_screen(screen.emulator, cells, 2, 25, options), "");
}

// Cells are compared several at a time, the columns of a row kept as bits in two words:
// a change at either end of a row or of a word is found, and byte 0 in place of a space
// (or a space in place of byte 0) is no change at all.
TEST(TerminalRender, ChangesAreFoundInEveryColumnAndBlanksOfEitherByteAlike) {
    const int columns[] = {1, 4, 5, 63, 64, 65, 66, 79, 80};
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.why);
        Screen screen(mode.options);
        CellGrid cells{};
        cells.fill(Cell{32, 0x07});
        screen.frame(cells, 1, 1);
        for (int x : columns) {
            SCOPED_TRACE("column " + std::to_string(x));
            auto& cell = cells[static_cast<std::size_t>(cell_index(x, 7))];
            cell.ch = 0;
            EXPECT_EQ(screen.frame(cells, 1, 1), "") << "byte 0 looks like the space";
            cell = Cell{'*', 0x1E};
            const std::string one = screen.frame(cells, 1, 1);
            EXPECT_NE(one, "");
            // A move there, both colours in 24-bit colour, the glyph, a move back.
            EXPECT_LE(one.size(), 8u + 40 + 3 + 8) << "one cell and the way back: " << one;
            EXPECT_EQ(compare_screen(screen.emulator, cells, 1, 1, mode.options), "");
            cell = Cell{0, 0x07};
            EXPECT_NE(screen.frame(cells, 1, 1), "") << "the cell blank again";
            EXPECT_EQ(compare_screen(screen.emulator, cells, 1, 1, mode.options), "");
            cell.ch = 32;
            EXPECT_EQ(screen.frame(cells, 1, 1), "") << "the space looks like byte 0";
        }
    }
}

// The caller names the rows that may have changed; the others are never compared, so a
// change there waits for a frame that names them. A few spans and a row of many alike.
TEST(TerminalRender, OnlyTheRowsNamedAreCompared) {
    struct RowCase {
        int step;  // every step-th cell of the rows changes
        const char* why;
    };
    const RowCase cases[] = {
        {40, "a few spans, ordered one by one"},
        {2, "many spans, painted by layers"},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.why);
        const RenderOptions options;
        Screen screen(options);
        CellGrid cells{};
        cells.fill(Cell{'.', 0x07});
        screen.frame(cells, 1, 1);
        for (int x = 1; x <= kScreenColumns; x += c.step) {
            cells[static_cast<std::size_t>(cell_index(x, 3))] = Cell{'3', 0x1E};
            cells[static_cast<std::size_t>(cell_index(x, 10))] = Cell{'X', 0x4F};
        }
        EXPECT_NE(screen.frame(cells, 1, 1, row_bit(3)), "");
        EXPECT_EQ(screen.emulator.row_text(3, 1), "3");
        EXPECT_EQ(screen.emulator.row_text(10, 1), ".") << "row 10 was not named";
        EXPECT_EQ(screen.frame(cells, 1, 1, row_bit(3)), "") << "row 3 is painted already";
        EXPECT_NE(screen.frame(cells, 1, 1, row_bit(3) | row_bit(10)), "");
        EXPECT_EQ(compare_screen(screen.emulator, cells, 1, 1, options), "");
    }
    // A view the terminal does not know is painted whole, whatever rows are named.
    const RenderOptions options;
    Screen screen(options);
    CellGrid cells{};
    cells.fill(Cell{'#', 0x2A});
    screen.frame(cells, 1, 1, 0);
    EXPECT_EQ(compare_screen(screen.emulator, cells, 1, 1, options), "");
}

TEST(TerminalRender, ColourChangesSendOnlyWhatChanged) {
    const RenderOptions options;
    Screen screen(options);
    CellGrid cells{};
    cells.fill(Cell{'x', 0x07});
    screen.frame(cells, 1, 1);
    struct ColourCase {
        std::uint8_t attr;
        std::string_view sgr;
        const char* why;
    };
    const ColourCase cases[] = {
        {0x04, "\x1b[31m", "red foreground alone: DOS 4 is the terminal's 1"},
        {0x14, "\x1b[44m", "blue background alone: DOS 1 is the terminal's 4"},
        {0x16, "\x1b[33m", "brown: DOS 6 is the terminal's 3"},
        {0x1E, "\x1b[93m", "yellow: a bright foreground is 90-97, not bold"},
        {0x9E, "\x1b[5m", "blink alone"},
        {0x1E, "\x1b[25m", "blink off alone"},
        {0x70, "\x1b[30;47m", "both colours in one sequence"},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.why);
        cells[0].attr = c.attr;
        const std::string bytes = screen.frame(cells, 2, 1);
        EXPECT_NE(bytes.find(c.sgr), std::string::npos) << bytes;
        EXPECT_EQ(bytes.find("\x1b[", bytes.find(c.sgr) + 1), std::string::npos)
            << "one colour change, then the glyph, and no move: " << bytes;
        EXPECT_EQ(compare_screen(screen.emulator, cells, 2, 1, options), "");
    }
}

TEST(TerminalRender, TrueColourUsesTheVgaPalette) {
    const RenderOptions options{GlyphMode::kUtf8, ColorMode::kTrueColor, false};
    Screen screen(options);
    CellGrid cells{};
    cells.fill(Cell{'x', 0x06});
    const std::string bytes = screen.frame(cells, 1, 1);
    EXPECT_NE(bytes.find("38;2;170;85;0"), std::string::npos) << "brown is #AA5500";
    EXPECT_EQ(compare_screen(screen.emulator, cells, 1, 1, options), "");
}

TEST(TerminalRender, LastCellIsWrittenWithoutScrolling) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.why);
        Screen screen(mode.options);
        CellGrid cells = every_glyph_and_colour();
        screen.frame(cells, 1, 1);
        for (int x = 1; x <= kScreenColumns; ++x)
            cells[static_cast<std::size_t>(cell_index(x, 25))] = Cell{'=', 0x4F};
        screen.frame(cells, 80, 25);
        EXPECT_EQ(compare_screen(screen.emulator, cells, 80, 25, mode.options), "");
    }
}

// Everything but the escape sequences and the cursor moves (CR, LF, BS).
std::string control_bytes_outside_sequences(std::string_view bytes) {
    std::string controls;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            i += 2;
            while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e))
                ++i;
        } else if (b == 0x1b) {
            i += bytes[i + 1] == '(' ? 2u : 1u;
        } else if ((b < 0x20 && b != '\r' && b != '\n' && b != '\b') || b == 0x7f) {
            controls += static_cast<char>(b);
        }
    }
    return controls;
}

TEST(TerminalRender, CellContentNeverReachesTheTerminalAsAControlByte) {
    for (int b = 0; b < 256; ++b) {
        const std::uint8_t wire = cp437_wire_byte(static_cast<std::uint8_t>(b));
        if (b < 32 || b == 127)
            EXPECT_TRUE(wire >= 32 && wire != 127) << "byte " << b << " stands in as " << int{wire};
        else
            EXPECT_EQ(wire, b) << "a printable byte goes out as it is";
    }
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.why);
        CellGrid cells{};
        for (int i = 0; i < kScreenCells; ++i)
            cells[static_cast<std::size_t>(i)] =
                Cell{static_cast<std::uint8_t>(i % 33 == 32 ? 127 : i % 33), 0x07};
        Screen screen(mode.options);
        const std::string bytes = screen.frame(cells, 1, 1);
        EXPECT_EQ(control_bytes_outside_sequences(bytes), "");
        EXPECT_EQ(compare_screen(screen.emulator, cells, 1, 1, mode.options), "");
    }
}

TEST(TerminalRender, LargeUpdatesAreSynchronizedWhereTheTerminalHasIt) {
    for (bool has_mode : {false, true}) {
        SCOPED_TRACE(has_mode ? "the terminal has mode 2026" : "the terminal lacks it");
        const RenderOptions options{GlyphMode::kUtf8, ColorMode::kIndexed, has_mode};
        Screen screen(options);
        CellGrid cells = every_glyph_and_colour();
        const std::string first = screen.frame(cells, 1, 1);
        EXPECT_EQ(first.rfind("\x1b[?2026h", 0) == 0, has_mode) << "the first paint begins it";
        EXPECT_EQ(first.ends_with("\x1b[?2026l"), has_mode) << "and ends it";
        cells[5].ch = '!';
        EXPECT_EQ(screen.frame(cells, 1, 1).find("2026"), std::string::npos) << "a small frame";
        cells.fill(Cell{'o', 0x2A});
        const std::string large = screen.frame(cells, 1, 1);
        EXPECT_EQ(large.rfind("\x1b[?2026h", 0) == 0, has_mode) << "a large frame";
        EXPECT_EQ(compare_screen(screen.emulator, cells, 1, 1, options), "");
    }
}

TEST(TerminalRender, BlankRunsAreErasedNotSpelledOut) {
    const RenderOptions options;
    Screen screen(options);
    CellGrid cells = every_glyph_and_colour();
    screen.frame(cells, 1, 1);
    for (int x = 1; x <= kScreenColumns; ++x)
        cells[static_cast<std::size_t>(cell_index(x, 10))] = Cell{32, 0x40};
    const std::string bytes = screen.frame(cells, 1, 1);
    EXPECT_LT(bytes.size(), 30u) << bytes;
    EXPECT_EQ(compare_screen(screen.emulator, cells, 1, 1, options), "");
}

// REP for a run of one glyph and RI for a row up, only where the terminal honours them.
TEST(TerminalRender, RepeatAndReverseIndexOnlyWhereTheTerminalHasThem) {
    for (bool has_them : {false, true}) {
        SCOPED_TRACE(has_them ? "REP and RI" : "neither");
        RenderOptions options;
        options.repeat = has_them;
        options.reverse_index = has_them;
        Screen screen(options);
        CellGrid cells{};
        cells.fill(Cell{'.', 0x07});
        screen.frame(cells, 10, 12);
        for (int x = 20; x < 40; ++x)
            cells[static_cast<std::size_t>(cell_index(x, 5))] = Cell{'=', 0x07};
        const std::string run = screen.frame(cells, 10, 12);
        EXPECT_EQ(run.find("=\x1b[19b") != std::string::npos, has_them) << run;
        EXPECT_EQ(compare_screen(screen.emulator, cells, 10, 12, options), "");

        cells[static_cast<std::size_t>(cell_index(10, 11))] = Cell{'x', 0x07};
        const std::string up = screen.frame(cells, 11, 11);
        EXPECT_EQ(up, has_them ? "\x1bMx" : "\x1b[Ax");
        EXPECT_EQ(compare_screen(screen.emulator, cells, 11, 11, options), "");
    }
}

TEST(TerminalRender, SmallWindowNoticeFitsAndForgetsTheScreen) {
    Emulator emulator(30, 10);
    TerminalView view;
    view.known = true;
    OutputBuffer out;
    render_small_window_notice(view, 30, 10, out);
    emulator.feed(out.view());
    std::string text;  // the rows joined, each row's trailing blanks dropped
    for (int y = 1; y <= 10; ++y) {
        std::string row = emulator.row_text(y);
        EXPECT_EQ(row.size(), 30u) << "no row runs past the window";
        row.erase(row.find_last_not_of(' ') + 1);
        if (!row.empty()) text += (text.empty() ? "" : " ") + row;
    }
    EXPECT_EQ(text, "Please make this window at least 80 columns wide and 25 rows high.");
    EXPECT_FALSE(view.known) << "the next frame paints the screen whole";
}

}  // namespace
}  // namespace darerod
