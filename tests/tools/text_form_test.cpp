// The text form: what each layer shows, the exact round trip, and the parser's faults, each
// named by its line.
#include "picture/text_form.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pictures.hpp"

namespace darerod {
namespace {

// Byte 0 and a space both written, a "|" glyph inside the frame, a blinking cell, a row that
// ends early and one that is not written at all.
Picture small_picture() {
    return picture_of_rows(
        4, {{{0, 0x07}, {' ', 0x1E}, {'|', 0x4F}, {0xB1, 0x9A}}, {{0xDB, 0x06}, {0x01, 0x70}}, {}});
}

constexpr std::string_view kSmallText =
    "DaRERod picture 4x3\n"
    "glyphs\n"
    "|␀ |▒|\n"
    "|█☺  |\n"
    "|    |\n"
    "foreground\n"
    "|7EFA|\n"
    "|60--|\n"
    "|----|\n"
    "background\n"
    "|0149|\n"
    "|07--|\n"
    "|----|\n";

TEST(TextForm, ShowsGlyphsAndBothNibblesOfEveryCell) {
    EXPECT_EQ(write_text_form(small_picture()), kSmallText);
    EXPECT_EQ(parse_text_form(kSmallText), small_picture());
}

TEST(TextForm, ScreenDumpsHaveTheirOwnHeader) {
    CellGrid grid;
    grid.fill(Cell{'x', 0x1F});
    const std::string text = write_text_form(picture_from_grid(grid), TextFormKind::kScreen);
    EXPECT_TRUE(text.starts_with("DaRERod screen 80x25\nglyphs\n|xxxx")) << text.substr(0, 40);
    EXPECT_EQ(parse_text_form(text), picture_from_grid(grid));
}

// Every glyph with every foreground and background, blink included, in one picture.
Picture every_cell_picture() {
    Picture picture = make_picture(16, 16);
    for (int y = 1; y <= 16; ++y)
        for (int x = 1; x <= 16; ++x) {
            const int b = (y - 1) * 16 + (x - 1);
            picture.set(
                x, y,
                Cell{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>((b * 7 + 3) & 0xFF)});
        }
    return picture;
}

TEST(TextForm, RoundTripIsExact) {
    const Picture every = every_cell_picture();
    EXPECT_EQ(parse_text_form(write_text_form(every)), every);

    const std::string committed = read_text_file(kTestPictureText);
    EXPECT_EQ(write_text_form(parse_text_form(committed)), committed);
}

struct BadText {
    std::string text;
    std::string message;  // a part of the error
    const char* why;
};

// kSmallText with `line` (from 1) replaced by `replacement`, which holds its own "\n".
std::string with_line(int line, std::string_view replacement) {
    std::string text(kSmallText);
    std::size_t begin = 0;
    for (int i = 1; i < line; ++i)
        begin = text.find('\n', begin) + 1;
    const std::size_t end = text.find('\n', begin) + 1;
    return text.replace(begin, end - begin, replacement);
}

TEST(TextForm, FaultsNameTheirLine) {
    const std::string text(kSmallText);
    const BadText cases[] = {
        {"", "line 1: the text ends early", "empty"},
        {with_line(1, "DaRERod pic 4x3\n"), "line 1: expected \"DaRERod picture", "header"},
        {with_line(1, "DaRERod picture 4by3\n"), "line 1: the header's size", "size"},
        {with_line(1, "DaRERod picture 4x\n"), "line 1: the header's size", "no rows"},
        {with_line(1, "DaRERod picture 0x3\n"), "line 1: a picture of 0x3 cells", "no width"},
        {with_line(1, "DaRERod screen 4x3\n"), "line 1: a screen is 80x25", "screen size"},
        {with_line(2, "glyph\n"), "line 2: expected \"glyphs\"", "layer title"},
        {with_line(3, "␀ |▒\n"), "line 3: a layer row must start and end with \"|\"", "frame"},
        {with_line(3, "|␀ ▒|\n"), "line 3: 3 glyphs where the picture has 4", "short row"},
        {with_line(3, "|␀ |▒▒|\n"), "line 3: more than 4 glyphs", "long row"},
        {with_line(3, "|␀ €▒|\n"), "line 3: cell 3: \"€\" is no code page 437 glyph", "glyph"},
        {with_line(4, "|█☺ \xFF|\n"), "line 4: cell 4: ", "malformed UTF-8"},
        {with_line(7, "|7EfA|\n"), "line 7: cell 3: \"f\" is neither", "lower-case digit"},
        {with_line(7, "|7EF|\n"), "line 7: 3 cells where the picture has 4", "short colours"},
        {with_line(12, "|07-0|\n"), "line 12: cell 4: \"-\" must stand in both",
         "unwritten in one colour layer only"},
        {with_line(5, "|   x|\n"), "line 13: cell 4: an unwritten cell must show a space",
         "glyph on an unwritten cell"},
        {with_line(11, "|0149|\r\n"), "line 11: a carriage return ends the line", "CRLF"},
        {text.substr(0, text.size() - 1), "line 13: the line has no line end", "last newline"},
        {text.substr(0, text.find("|----|\n")), "line 9: the text ends early", "cut short"},
        {text + "\n", "line 14: text after the last background row", "trailing line"},
    };
    for (const BadText& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            parse_text_form(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const PictureError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(TextForm, AScreenHasNoUnwrittenCells) {
    CellGrid grid;
    grid.fill(Cell{' ', 0x07});
    std::string text = write_text_form(picture_from_grid(grid), TextFormKind::kScreen);
    const std::size_t last_fg = text.find("\nbackground\n") - 2;  // the last foreground cell
    const std::size_t last_bg = text.size() - 3;                  // the last background cell
    text[last_fg] = '-';
    text[last_bg] = '-';
    try {
        parse_text_form(text);
        ADD_FAILURE() << "accepted";
    } catch (const PictureError& e) {
        EXPECT_STREQ(e.what(), "line 79: cell 80: a screen has no unwritten cells");
    }
}

}  // namespace
}  // namespace darerod
