// The console operations against the virtual device: cursor, attributes, put_char's control
// bytes, wrapping and scrolling, the generator, keys, flush points, Ctrl-Break, the error report.
#include <gtest/gtest.h>

#include <string>

#include "console/console.hpp"
#include "console/screen_image.hpp"
#include "console/virtual_device.hpp"

namespace darerod {
namespace {

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override { attach_console(device); }

    static Cell cell(int x, int y) {
        return console().cells[static_cast<std::size_t>(cell_index(x, y))];
    }
    // The characters of row y from column x on, `count` of them.
    static std::string row_text(int x, int y, int count) {
        std::string s;
        for (int i = 0; i < count; ++i)
            s += static_cast<char>(cell(x + i, y).ch);
        return s;
    }

    VirtualDevice device;
};

TEST_F(ConsoleTest, StartsLightGreyOnBlackAtTheTopLeft) {
    EXPECT_EQ(where_x(), 1);
    EXPECT_EQ(where_y(), 1);
    EXPECT_EQ(console().attribute, 0x07);
    EXPECT_EQ(console().seed, 0u);
}

TEST_F(ConsoleTest, GotoIgnoresPositionsOffTheScreen) {
    struct Case {
        int x, y;
        int want_x, want_y;
        const char* why;
    };
    const Case cases[] = {
        {80, 25, 80, 25, "bottom right corner"},
        {1, 1, 1, 1, "top left corner"},
        {0, 5, 10, 10, "column 0, as callers pass to mean nowhere"},
        {5, 0, 10, 10, "row 0"},
        {81, 5, 10, 10, "column past 80"},
        {5, 26, 10, 10, "row past 25"},
        {-3, -3, 10, 10, "negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        goto_xy(10, 10);
        goto_xy(c.x, c.y);
        EXPECT_EQ(where_x(), c.want_x);
        EXPECT_EQ(where_y(), c.want_y);
    }
}

TEST_F(ConsoleTest, ColourSettersMaskTheAttribute) {
    struct Case {
        std::uint8_t before;
        bool foreground;  // which setter
        int color;
        std::uint8_t after;
        const char* why;
    };
    const Case cases[] = {
        {0x47, true, 15, 0x4F, "foreground keeps the background"},
        {0xC7, true, 2, 0x42, "foreground clears blink"},
        {0x07, true, 0x1F, 0x0F, "foreground takes the low four bits only"},
        {0x8F, false, 4, 0xCF, "background keeps foreground and blink"},
        {0x4F, false, 0, 0x0F, "background 0"},
        {0x07, false, 12, 0x47, "background takes the low three bits only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        console().attribute = c.before;
        if (c.foreground)
            set_text_color(c.color);
        else
            set_text_background(c.color);
        EXPECT_EQ(console().attribute, c.after);
    }
}

TEST_F(ConsoleTest, ClearScreenFillsWithSpacesInTheCurrentAttribute) {
    put_text("junk");
    set_text_background(1);
    goto_xy(40, 20);
    clear_screen();
    for (const Cell& c : console().cells)
        ASSERT_EQ(c, (Cell{32, 0x17}));
    EXPECT_EQ(where_x(), 1);
    EXPECT_EQ(where_y(), 1);
}

TEST_F(ConsoleTest, PutCharHandlesControlBytesAndWraps) {
    struct Case {
        std::uint8_t byte;
        int x, y;            // cursor before
        int want_x, want_y;  // cursor after
        bool stored;         // the byte lands in the cell at (x, y)
        const char* why;
    };
    const Case cases[] = {
        {7, 5, 5, 5, 5, false, "bell: nothing moves"},
        {8, 5, 5, 4, 5, false, "backspace moves left"},
        {8, 1, 5, 1, 5, false, "backspace stops at column 1"},
        {10, 5, 5, 5, 6, false, "line feed keeps the column"},
        {13, 5, 5, 1, 5, false, "carriage return"},
        {0, 5, 5, 6, 5, true, "byte 0 is a glyph"},
        {27, 5, 5, 6, 5, true, "byte 27 is a glyph"},
        {9, 5, 5, 6, 5, true, "tab is a glyph"},
        {255, 5, 5, 6, 5, true, "byte 255"},
        {'A', 80, 5, 1, 6, true, "after column 80 at once to column 1 of the next row"},
        {'A', 79, 25, 80, 25, true, "column 79 of the last row does not scroll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        set_text_color(7);
        clear_screen();
        set_text_color(14);
        goto_xy(c.x, c.y);
        put_char(c.byte);
        EXPECT_EQ(where_x(), c.want_x);
        EXPECT_EQ(where_y(), c.want_y);
        const Cell want = c.stored ? Cell{c.byte, 14} : Cell{32, 7};
        EXPECT_EQ(cell(c.x, c.y), want);
    }
    EXPECT_EQ(device.bells(), 1);
}

TEST_F(ConsoleTest, BackspaceErasesNothing) {
    put_text("ab");
    put_char(8);
    EXPECT_EQ(row_text(1, 1, 2), "ab");
    put_char('c');
    EXPECT_EQ(row_text(1, 1, 2), "ac");
}

TEST_F(ConsoleTest, MovingDownFromTheLastRowScrollsInTheCurrentAttribute) {
    struct Case {
        const char* bytes;
        const char* why;
    };
    const Case cases[] = {
        {"\n", "line feed on row 25"},
        {"\x01", "writing the last cell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        set_text_color(7);
        set_text_background(0);
        clear_screen();
        goto_xy(1, 1);
        put_text("top");
        goto_xy(1, 25);
        put_text("bottom");
        set_text_background(1);
        goto_xy(c.bytes[0] == '\n' ? 7 : 80, 25);
        put_text(c.bytes);
        EXPECT_EQ(row_text(1, 1, 3), "   ") << "the first row scrolled away";
        EXPECT_EQ(row_text(1, 24, 6), "bottom");
        for (int x = 1; x <= 80; ++x)
            ASSERT_EQ(cell(x, 25), (Cell{32, 0x17})) << "column " << x;
        EXPECT_EQ(where_y(), 25);
    }
}

TEST_F(ConsoleTest, PutTextPutsEveryByteIncludingZero) {
    put_text(Text(std::string_view("a\0b", 3)));
    EXPECT_EQ(row_text(1, 1, 3), std::string("a\0b", 3));
    EXPECT_EQ(where_x(), 4);
}

// Worked by hand: seed := seed * 134775813 + 1 (mod 2^32), result := (seed >> 16) mod n.
// seed 0 -> 1 -> 134775814 -> 3698175007 -> 870078620 -> 1172187917,
// so seed >> 16 is 0, 2056, 56429, 13276, 17886.
TEST_F(ConsoleTest, GeneratorRepeatsTheSameSequenceFromSeedZero) {
    EXPECT_EQ(random_below(100), 0);
    EXPECT_EQ(console().seed, 1u);
    EXPECT_EQ(random_below(100), 56);
    EXPECT_EQ(console().seed, 134775814u);
    EXPECT_EQ(random_below(100), 29);
    EXPECT_EQ(console().seed, 3698175007u);
    EXPECT_EQ(random_below(5), 1);  // 13276 mod 5
    EXPECT_EQ(random_below(3), 0);  // 17886 mod 3
    EXPECT_EQ(console().seed, 1172187917u);
}

TEST_F(ConsoleTest, GeneratorStaysWithinRange) {
    for (int n : {1, 2, 3, 5, 100, 65536, 1 << 20})
        for (int i = 0; i < 1000; ++i) {
            const int r = random_below(n);
            ASSERT_GE(r, 0);
            ASSERT_LT(r, n);
        }
}

TEST_F(ConsoleTest, KeysComeInOrderAndScanCodesFollowTheirZero) {
    device.type(std::string("a\0H", 3));
    EXPECT_TRUE(key_pressed());
    EXPECT_EQ(read_key(), 'a');
    EXPECT_EQ(read_key(), 0);
    EXPECT_TRUE(key_pressed()) << "the scan code waits";
    EXPECT_EQ(read_key(), 72);
    EXPECT_FALSE(key_pressed());
}

TEST_F(ConsoleTest, ReadKeyWaitsForAKeyOnTheVirtualClock) {
    device.type_at(300, "x");
    EXPECT_FALSE(key_pressed());
    EXPECT_EQ(read_key(), 'x');
    EXPECT_EQ(device.now_ms(), 300);
}

// A device compares only the rows written since the console was last shown: every operation
// that writes a cell marks its row, and one that writes none marks nothing.
TEST_F(ConsoleTest, OperationsMarkTheRowsTheyWrite) {
    static constexpr std::uint8_t kImage[] = {'a', 'b', kImageNewLine, 'c'};
    struct MarkCase {
        void (*write)();
        RowMask rows;
        const char* why;
    };
    const MarkCase cases[] = {
        {[] { goto_xy(5, 3), put_char('x'); }, row_bit(3), "a glyph"},
        {[] { goto_xy(80, 3), put_text("ab"); }, row_bit(3) | row_bit(4), "a wrap"},
        {[] { goto_xy(2, 7), put_text("\r\b\a"), set_text_color(4); }, 0, "no cell written"},
        {[] { goto_xy(1, 25), put_char('\n'); }, kAllRows, "a scroll moves every row"},
        {[] { clear_screen(); }, kAllRows, "a clear"},
        {[] {
             decode_screen_image({kImage, 4}, cell_index(1, 5));
         },
         row_bit(5) | row_bit(6), "a picture over two rows"},
        {[] {
             decode_screen_image({kImage, 4}, cell_index(79, 25));
         },
         row_bit(25), "a picture running off the grid"},
    };
    for (const MarkCase& c : cases) {
        SCOPED_TRACE(c.why);
        flush_console();
        EXPECT_EQ(console().changed_rows, 0u) << "a show takes the marks";
        c.write();
        EXPECT_EQ(console().changed_rows, c.rows);
    }
}

TEST_F(ConsoleTest, ShowsTheGridOnlyAtFlushPoints) {
    device.keep_frames(true);
    device.type("k");
    put_text("one");
    EXPECT_EQ(device.shows(), 0) << "writing is not a flush point";
    delay_ms(125);
    ASSERT_EQ(device.shows(), 1) << "before a pause";
    EXPECT_EQ(device.frames()[0].at_ms, 0);
    EXPECT_EQ(device.frames()[0].cells[0].ch, 'o');
    EXPECT_EQ(device.frames()[0].cursor_x, 4);
    key_pressed();
    EXPECT_EQ(device.shows(), 2) << "before a key is polled";
    EXPECT_EQ(device.frames()[1].at_ms, 125);
    read_key();
    EXPECT_EQ(device.shows(), 3) << "before a key is awaited";
    ASSERT_EQ(device.pauses().size(), 1u);
    EXPECT_EQ(device.pauses()[0].length_ms, 125);
}

TEST(ConsoleEnd, NormalEndShowsTheScreenAndExitsWithZero) {
    VirtualDevice device;
    const RunOutcome outcome = run_on(device, [] {
        put_text("bye");
        end_program();
    });
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.ended->ending, Ending::kNormal);
    EXPECT_EQ(outcome.ended->status, 0);
    EXPECT_EQ(device.shows(), 1);
}

TEST(ConsoleEnd, CtrlBreakActsAtTheNextConsoleWriteOrKeyRead) {
    struct Case {
        void (*act)();
        const char* why;
    };
    const Case cases[] = {
        {[] { put_char('z'); }, "a console write"},
        {[] { read_key(); }, "a key read"},
        {[] { key_pressed(); }, "a key poll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        VirtualDevice device;
        device.press_break_at(100);
        device.type_at(500, "k");
        const RunOutcome outcome = run_on(device, [&] {
            goto_xy(5, 25);
            put_text("ab");
            delay_ms(200);  // the break comes during this pause; nothing happens yet
            EXPECT_EQ(console().cells[static_cast<std::size_t>(cell_index(5, 24))].ch, 32);
            c.act();
            ADD_FAILURE() << "the program went on after Ctrl-Break";
        });
        ASSERT_TRUE(outcome.ended);
        EXPECT_EQ(outcome.ended->ending, Ending::kBreak);
        EXPECT_EQ(outcome.ended->status, 255);
        // "^C" at the cursor, then a line end: on row 25 that scrolls the screen up a row.
        const CellGrid& cells = console().cells;
        EXPECT_EQ(cells[static_cast<std::size_t>(cell_index(7, 24))].ch, '^');
        EXPECT_EQ(cells[static_cast<std::size_t>(cell_index(8, 24))].ch, 'C');
        EXPECT_EQ(where_x(), 1);
        EXPECT_EQ(where_y(), 25);
    }
}

TEST(ConsoleEnd, CtrlBreakEndsAWaitForAKey) {
    VirtualDevice device;
    device.press_break_at(40);
    const RunOutcome outcome = run_on(device, [] { read_key(); });
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.ended->status, 255);
    EXPECT_EQ(device.now_ms(), 40);
}

TEST(ConsoleEnd, RuntimeErrorReportsAtTheCursorAndExitsWithTheNumber) {
    struct Case {
        int number;
        const char* digits;
    };
    const Case cases[] = {{101, "101"}, {5, "005"}, {3, "003"}, {150, "150"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        VirtualDevice device;
        const RunOutcome outcome = run_on(device, [&] {
            goto_xy(3, 2);
            runtime_error(c.number);
        });
        ASSERT_TRUE(outcome.ended);
        EXPECT_EQ(outcome.ended->ending, Ending::kRuntimeError);
        EXPECT_EQ(outcome.ended->status, c.number);
        std::string row;
        for (int x = 3; x <= 80; ++x)
            row +=
                static_cast<char>(console().cells[static_cast<std::size_t>(cell_index(x, 2))].ch);
        const std::string want = std::string("Runtime error ") + c.digits + " at console_test.cpp:";
        EXPECT_EQ(row.substr(0, want.size()), want);
        EXPECT_NE(row.find(". "), std::string::npos) << row;
        EXPECT_EQ(where_x(), 1) << "a line end follows";
        EXPECT_EQ(where_y(), 3);
    }
}

}  // namespace
}  // namespace darerod
