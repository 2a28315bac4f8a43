// The pictures against the cells the program relies on: the menu's entries, eyes, mouth,
// cigarette, smoke and ash areas and tag; the closing picture's texts; every label, bracket
// and dot of the forms and the essay screen.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console/screen_image.hpp"
#include "images/images.hpp"

namespace darerod {
namespace {

// No picture blinks, so this cell never comes out of one.
constexpr Cell kUnwritten{1, 0xFF};

struct Drawn {
    CellGrid cells;

    explicit Drawn(const ScreenImage& image, int column, int row) {
        cells.fill(kUnwritten);
        decode_screen_image(cells, image.bytes, image.length,
                            (row - 1) * kScreenColumns + (column - 1));
    }
    Cell at(int x, int y) const { return cells[static_cast<std::size_t>(cell_index(x, y))]; }
    bool written(int x, int y) const { return !(at(x, y) == kUnwritten); }
    int written_count() const {
        int n = 0;
        for (const Cell& c : cells)
            n += !(c == kUnwritten);
        return n;
    }
    bool written_only_inside(int left, int top, int right, int bottom) const {
        for (int y = 1; y <= kScreenRows; ++y)
            for (int x = 1; x <= kScreenColumns; ++x)
                if (written(x, y) && (x < left || x > right || y < top || y > bottom)) return false;
        return true;
    }
    std::string text(int x, int y, int count) const {
        std::string s;
        for (int i = 0; i < count; ++i)
            s += static_cast<char>(at(x + i, y).ch);
        return s;
    }
    // A space on black: what the program writes over or animates in.
    bool blank(int x, int y) const { return at(x, y).ch == ' ' && (at(x, y).attr & 0xF0) == 0; }
    // Shows black: a space on black, or a glyph in black on black.
    bool black(int x, int y) const {
        const Cell c = at(x, y);
        return written(x, y) && (c.attr & 0xF0) == 0 && (c.ch == ' ' || (c.attr & 0x0F) == 0);
    }
    // Shaded text: white at both ends, dark grey somewhere between.
    bool shaded(int x, int y, int count) const {
        bool dark = false;
        for (int i = 1; i < count - 1; ++i)
            dark = dark || (at(x + i, y).attr & 0x0F) == 8;
        return (at(x, y).attr & 0x0F) == 15 && (at(x + count - 1, y).attr & 0x0F) == 15 && dark;
    }
};

// A blinking cell flashes on a real terminal, and an editor in bright-background mode shows it
// as something else again: no picture sets the blink bit, in its cells or in its codes.
TEST(AllPictures, NeverBlink) {
    struct Shown {
        const ScreenImage* image;
        const char* name;
        int column, row;
    };
    const Shown shown[] = {
        {&kMenuImage, "menu", 1, 1},
        {&kClosingImage, "closing", 1, 1},
        {&kArtistFormImage, "artist form", 15, 2},
        {&kCoderFormImage, "coder form", 15, 2},
        {&kCourierFormImage, "courier form", 15, 2},
        {&kEssayImage, "essay", 15, 2},
    };
    constexpr std::uint8_t kBlink = 0x80;
    for (const Shown& s : shown) {
        SCOPED_TRACE(s.name);
        const Drawn d(*s.image, s.column, s.row);
        for (int y = 1; y <= kScreenRows; ++y)
            for (int x = 1; x <= kScreenColumns; ++x)
                if (d.written(x, y)) {
                    EXPECT_EQ(d.at(x, y).attr & kBlink, 0) << "blinks at " << x << "," << y;
                }
        // Read code by code as the decoder reads them: a run's further bytes are no codes.
        for (int i = 0; i < s.image->length; ++i) {
            const std::uint8_t code = s.image->bytes[i];
            EXPECT_FALSE(code >= kImageBlinkToggle && code < kImageFirstGlyph)
                << "code " << int{code} << " at byte " << i;
            if (code == kImageSpaceRun) i += 1;
            if (code == kImageCharRun) i += 2;
        }
    }
}

TEST(MenuPicture, HoldsEveryCellTheProgramReliesOn) {
    const Drawn d(kMenuImage, 1, 1);
    EXPECT_EQ(d.written_count(), 1812);
    EXPECT_TRUE(d.written_only_inside(1, 1, 79, 23));
    for (int row : {11, 13, 15, 17})
        for (int x = 52; x <= 70; ++x)
            EXPECT_TRUE(d.blank(x, row)) << "entry cell " << x << "," << row;
    const int pupils[][2] = {{30, 9},  {32, 10}, {32, 11}, {32, 12},
                             {37, 10}, {38, 10}, {38, 11}, {38, 12}};
    for (const auto& p : pupils)
        EXPECT_EQ(d.at(p[0], p[1]), (Cell{219, 0x0F})) << p[0] << "," << p[1];
    struct Fixed {
        int x, y;
        Cell cell;
        const char* what;
    };
    const Fixed fixed[] = {
        {28, 16, {219, 0x06}, "face above the mouth"},
        {29, 16, {219, 0x06}, "face above the mouth"},
        {29, 17, {219, 0x06}, "corner of the mouth"},
        {34, 17, {220, 0x76}, "lips on the cigarette"},
        {41, 17, {178, 0x04}, "glowing tip"},
        {42, 17, {220, 0x04}, "glowing tip"},
        {44, 4, {157, 0x40}, "second author's tag"},
        {45, 4, {'k', 0x40}, "second author's tag"},
    };
    for (const Fixed& f : fixed)
        EXPECT_EQ(d.at(f.x, f.y), f.cell) << f.what << " at " << f.x;
    for (int x = 30; x <= 33; ++x)
        EXPECT_EQ(d.at(x, 17), (Cell{220, 0x06})) << "mouth " << x;
    for (int x = 35; x <= 40; ++x)
        EXPECT_EQ(d.at(x, 17), (Cell{219, 0x07})) << "cigarette " << x;
    for (int y = 9; y <= 16; ++y)
        for (int x = 41; x <= (y <= 11 ? 49 : 48); ++x)
            EXPECT_TRUE(d.blank(x, y)) << "smoke area " << x << "," << y;
    for (int y = 18; y <= 21; ++y)
        for (int x = 39; x <= 45; ++x)
            EXPECT_TRUE(d.blank(x, y)) << "ash area " << x << "," << y;
}

TEST(ClosingPicture, HoldsItsTextsAndBars) {
    const Drawn d(kClosingImage, 1, 1);
    EXPECT_EQ(d.written_count(), 1430);
    EXPECT_TRUE(d.written_only_inside(1, 1, 72, 22));
    for (int y = 1; y <= 22; ++y)
        for (int x = 1; x <= 7; ++x)
            EXPECT_TRUE(d.black(x, y)) << "left edge " << x << "," << y;
    EXPECT_EQ(d.text(48, 5, 11), "Version 1.0");
    EXPECT_EQ(d.text(28, 13, 10), "Coded by: ");
    EXPECT_EQ(d.text(48, 13, 7), " [ZiNK]");
    EXPECT_EQ(d.text(26, 14, 9), "ANSi by: ");
    EXPECT_EQ(d.text(50, 14, 7), " [ZiNK]");
    EXPECT_EQ(d.text(37, 18, 9), "ZiNK 1994");
    EXPECT_NE(d.at(26, 16).ch, ' ') << "the production line fills columns 26-56";
    EXPECT_NE(d.at(56, 16).ch, ' ');
    EXPECT_EQ(d.at(25, 16).ch, ' ') << "and no more";
    EXPECT_EQ(d.at(57, 16).ch, ' ');
    EXPECT_TRUE(d.shaded(28, 13, 27));
    EXPECT_TRUE(d.shaded(26, 14, 31));
    for (int y = 11; y <= 20; ++y) {
        for (int x : {16, 66}) {
            EXPECT_TRUE(d.written(x, y) && d.at(x, y).ch != ' ' && (d.at(x, y).attr & 0x0F) == 15)
                << "white bar at column " << x << ", row " << y;
        }
    }
}

struct Label {
    int row;
    int column;        // where its words start
    const char* text;  // the words and the opening bracket
    int dots;
};

// The words in dark grey, the bracket in light grey, green dots, a light grey bracket.
void expect_field(const Drawn& d, const Label& l) {
    SCOPED_TRACE(l.text);
    const int length = static_cast<int>(std::string(l.text).size());
    EXPECT_EQ(d.text(l.column, l.row, length), l.text);
    for (int i = 0; i < length - 1; ++i)
        if (l.text[i] != ' ') {
            EXPECT_EQ(d.at(l.column + i, l.row).attr & 0x0F, 8) << l.text[i];
        }
    const int bracket = l.column + length - 1;
    EXPECT_EQ(d.at(bracket, l.row).attr & 0x0F, 7);
    for (int x = bracket + 1; x <= bracket + l.dots; ++x)
        EXPECT_EQ(d.at(x, l.row), (Cell{'.', 0x02})) << "dot at " << x;
    EXPECT_EQ(d.at(bracket + l.dots + 1, l.row).ch, ']');
    EXPECT_EQ(d.at(bracket + l.dots + 1, l.row).attr & 0x0F, 7);
}

// clang-format off
const Label kCommonLabels[] = {
    /* row col  text                dots */
    {  8, 22, "Handle [",          27},
    {  9, 22, "Real name [",       24},
    { 10, 22, "Voice number [",    12},
    { 10, 50, "Age [",              2},
    { 11, 22, "Country [",         26},
    { 12, 22, "City, State [",     22},
    { 13, 22, "Current affils [",  19},
    { 16, 22, "Modem type [",      23},
    { 17, 22, "Computer type [",   20},
    { 18, 22, "Years modeming [",  19},
};
// clang-format on

struct FormCase {
    const ScreenImage* image;
    const char* title;
    int title_column;
    Label own[2];
};

const FormCase kForms[] = {
    {&kArtistFormImage,
     "Artist Application",
     32,
     {{14, 22, "Art type (Ansi, Rip, VGA) [", 8}, {15, 22, "Is your art original? [", 12}}},
    {&kCoderFormImage,
     "Coder Application",
     32,
     {{14, 22, "Languages [", 24}, {15, 22, "Years coding [", 21}}},
    {&kCourierFormImage,
     "Courrier Application",
     31,
     {{14, 22, "Do you pay for LD calls? [", 9}, {15, 22, "Courier frequency per week [", 7}}},
};

// The black border and the frame's rows, alike in all four pictures.
void expect_border(const Drawn& d) {
    EXPECT_EQ(d.written_count(), 51 * 21);
    EXPECT_TRUE(d.written_only_inside(15, 2, 65, 22));
    for (int x = 15; x <= 65; ++x)
        EXPECT_TRUE(d.black(x, 2)) << "top row " << x;
    for (int y = 2; y <= 22; ++y)
        for (int x : {15, 16, 64, 65})
            EXPECT_TRUE(d.black(x, y)) << x << "," << y;
    for (int y = 3; y <= 22; ++y) {
        EXPECT_FALSE(d.black(17, y)) << "frame's left edge, row " << y;
        EXPECT_FALSE(d.black(63, y)) << "frame's right edge, row " << y;
    }
    EXPECT_EQ(d.text(36, 20, 9), "[ZiNK 94]");
}

TEST(FormPictures, HoldEveryLabelBracketAndDot) {
    for (const FormCase& f : kForms) {
        SCOPED_TRACE(f.title);
        const Drawn d(*f.image, 15, 2);
        expect_border(d);
        const int length = static_cast<int>(std::string(f.title).size());
        EXPECT_EQ(d.text(f.title_column, 6, length), f.title);
        EXPECT_TRUE(d.shaded(f.title_column, 6, length));
        for (const Label& l : kCommonLabels)
            expect_field(d, l);
        for (const Label& l : f.own)
            expect_field(d, l);
    }
}

TEST(FormPictures, DifferOnlyInTitleAndTheirOwnTwoRows) {
    const Drawn artist(kArtistFormImage, 15, 2);
    const Drawn essay(kEssayImage, 15, 2);
    for (const FormCase& f : kForms) {
        const Drawn d(*f.image, 15, 2);
        for (int y = 2; y <= 22; ++y)
            for (int x = 15; x <= 65; ++x) {
                if (y != 6 && y != 14 && y != 15) {
                    EXPECT_EQ(d.at(x, y), artist.at(x, y)) << f.title << " " << x << "," << y;
                }
                // The essay picture has the same border and frame.
                if (y <= 5 || y == 22 || x <= 17 || x >= 63) {
                    EXPECT_EQ(essay.at(x, y), d.at(x, y)) << "essay " << x << "," << y;
                }
            }
    }
}

TEST(EssayPicture, HoldsTheQuestionPlaceholdersAndInitials) {
    const Drawn d(kEssayImage, 15, 2);
    expect_border(d);
    EXPECT_EQ(d.text(22, 6, 7), "Tell us");
    EXPECT_EQ(d.text(31, 6, 21), "about yourself.  What");
    EXPECT_EQ(d.text(22, 7, 30), "are you planning to get out of");
    EXPECT_EQ(d.text(22, 8, 40), "ZiNK? And what will ZiNK get out of you?");
    EXPECT_TRUE(d.shaded(22, 7, 30));
    EXPECT_TRUE(d.shaded(22, 8, 40));
    for (int row = 9; row <= 16; ++row)
        expect_field(d, {row, 22, "[", 35});
    expect_field(d, {18, 25, "Enter your alias initials [", 3});
}

}  // namespace
}  // namespace darerod
