// The screen image decoder: every code, the length limit, the grid limit, and what it leaves alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/screen_image.hpp"

namespace darerod {
namespace {

constexpr Cell kUntouched{'#', 0x5A};

struct Written {
    int index;  // linear cell index
    Cell cell;
};

// Decodes `bytes` into a grid of sentinels and returns every cell that changed.
std::vector<Written> decode(const std::vector<std::uint8_t>& bytes, int start_cell,
                            int length = -1) {
    CellGrid grid;
    grid.fill(kUntouched);
    decode_screen_image(grid, bytes.data(), length < 0 ? static_cast<int>(bytes.size()) : length,
                        start_cell);
    std::vector<Written> out;
    for (int i = 0; i < kScreenCells; ++i)
        if (!(grid[static_cast<std::size_t>(i)] == kUntouched))
            out.push_back({i, grid[static_cast<std::size_t>(i)]});
    return out;
}

// A run of `count` cells from `index` on, all alike.
std::vector<Written> run(int index, int count, Cell cell) {
    std::vector<Written> out;
    for (int i = 0; i < count; ++i)
        out.push_back({index + i, cell});
    return out;
}

std::vector<Written> operator+(std::vector<Written> a, const std::vector<Written>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool operator==(const Written& a, const Written& b) {
    return a.index == b.index && a.cell == b.cell;
}

void PrintTo(const Written& w, std::ostream* os) {
    *os << "{" << w.index << ": '" << int(w.cell.ch) << "' 0x" << std::hex << int(w.cell.attr)
        << std::dec << "}";
}

TEST(ScreenImage, DecodesEveryCode) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        int start;
        std::vector<Written> want;
        const char* why;
    };
    const Case cases[] = {
        {{}, 0, {}, "an image of length 0 draws nothing"},
        {{'A'}, 0, {{0, {'A', 0x00}}}, "A starts at 0, black on black"},
        {{26, 4, 65}, 0, run(0, 5, {'A', 0}), "26 4 65 writes A five times"},
        {{25, 0}, 10, {{10, {' ', 0}}}, "25 0 writes one space"},
        {{26, 255, 65}, 0, run(0, 256, {'A', 0}), "26 255 65 writes 256 cells"},
        {{25, 255}, 0, run(0, 256, {' ', 0}), "25 255 writes 256 spaces"},
        {{'a', 'b', 'c', 24, 'd'},
         14,
         run(14, 1, {'a', 0}) + run(15, 1, {'b', 0}) + run(16, 1, {'c', 0}) + run(94, 1, {'d', 0}),
         "code 24 puts the next character at the start column one row lower"},
        {{24, 24, 'x'}, 3, {{163, {'x', 0}}}, "each 24 moves the line start a row further"},
        {{26, 2, 24}, 0, run(0, 3, {24, 0}), "26 2 24 writes the glyph of 24, no new row"},
        {{26, 0, 26}, 0, run(0, 1, {26, 0}), "the character of a run is never a code"},
        {{20, 14, 'x'}, 0, {{0, {'x', 0x4E}}}, "a foreground after a background keeps it"},
        {{14, 20, 'x'}, 0, {{0, {'x', 0x4E}}}, "a background after a foreground keeps it"},
        {{27, 14, 'x', 27, 'y'},
         0,
         {{0, {'x', 0x8E}}, {1, {'y', 0x0E}}},
         "27 toggles blink, a foreground keeps it, 27 twice leaves A as it was"},
        {{28, 'a', 29, 30, 31, 'b'},
         0,
         {{0, {'a', 0}}, {1, {'b', 0}}},
         "28-31 change nothing; the byte after is a code again"},
        {{28, 26, 1, 'z'}, 0, run(0, 2, {'z', 0}), "a skipped code does not swallow a parameter"},
        {{2, 'a', 'b'},
         79,
         {{79, {'a', 2}}, {80, {'b', 2}}},
         "a row running past column 80 goes on at column 1 of the next row"},
        {{18, 25, 2}, 0, run(0, 3, {' ', 0x20}), "spaces in the current attribute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(decode(c.bytes, c.start), c.want);
    }
}

TEST(ScreenImage, NeverReadsPastTheLength) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        int length;
        std::vector<Written> want;
        const char* why;
    };
    const Case cases[] = {
        {{'a', 'b', 'c'}, 2, {{0, {'a', 0}}, {1, {'b', 0}}}, "bytes past the length are not codes"},
        {{'a', 25, 9}, 2, {{0, {'a', 0}}}, "a 25 without its count ends the decoding"},
        {{'a', 26, 3, 'x'}, 3, {{0, {'a', 0}}}, "a 26 missing its character ends it"},
        {{'a', 26, 3, 'x'}, 2, {{0, {'a', 0}}}, "a 26 missing both bytes ends it"},
        {{26, 1, 'x'}, 3, run(0, 2, {'x', 0}), "a 26 ending exactly on the length is whole"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The bytes past the length are not even there: a copy of exactly `length` bytes.
        std::vector<std::uint8_t> exact(c.bytes.begin(), c.bytes.begin() + c.length);
        EXPECT_EQ(decode(exact, 0), c.want);
        EXPECT_EQ(decode(c.bytes, 0, c.length), c.want);
    }
}

TEST(ScreenImage, WritesNoCellOutsideTheGrid) {
    // Drawn at row 24, a three-row image loses its third row below the screen.
    const std::vector<std::uint8_t> bytes = {'a', 24, 'b', 24, 'c', 26, 255, 'd', 25, 255};
    EXPECT_EQ(decode(bytes, cell_index(1, 24)),
              (std::vector<Written>{{cell_index(1, 24), {'a', 0}}, {cell_index(1, 25), {'b', 0}}}));
    // A run reaching past the last cell stops at it.
    EXPECT_EQ(decode({26, 9, 'e'}, kScreenCells - 3), run(kScreenCells - 3, 3, {'e', 0}));
}

TEST(ScreenImage, LeavesCursorAndAttributeAloneAndStartsEachImageBlack) {
    Console& con = console();
    con.cursor_x = 7;
    con.cursor_y = 9;
    con.attribute = 0x1E;
    const std::uint8_t first[] = {20, 15, 'x'};
    const std::uint8_t second[] = {'y'};
    decode_screen_image(ScreenImage{first, 3}, 0);
    decode_screen_image(ScreenImage{second, 1}, 1);
    EXPECT_EQ(con.cells[0], (Cell{'x', 0x4F}));
    EXPECT_EQ(con.cells[1], (Cell{'y', 0x00})) << "colours do not carry over between images";
    EXPECT_EQ(con.cursor_x, 7);
    EXPECT_EQ(con.cursor_y, 9);
    EXPECT_EQ(con.attribute, 0x1E);
}

}  // namespace
}  // namespace darerod
