// The masters: XBin reading (plain, compressed, with palette and font), writing, the rule that a
// (0, 0) tail of a row is unwritten, and the faults of short or malformed files.
#include "picture/xbin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture/text_form.hpp"
#include "pictures.hpp"

namespace darerod {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes xbin_header(int width, int height, std::uint8_t flags) {
    auto low = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    auto high = [](int v) { return static_cast<std::uint8_t>(v >> 8); };
    return Bytes{'X', 'B', 'I', 'N', 0x1A} +
           Bytes{low(width), high(width), low(height), high(height), 16, flags};
}

// Plain cells: glyph, attribute, glyph, attribute...
Bytes plain_cells(const std::vector<Cell>& cells) {
    Bytes out;
    for (const Cell c : cells)
        out.insert(out.end(), {c.ch, c.attr});
    return out;
}

std::string error_of(const Bytes& bytes) {
    try {
        read_xbin(bytes);
    } catch (const PictureError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Xbin, TheCommittedMasterHoldsItsTextForm) {
    const Picture master = read_xbin_file(kTestPictureMaster);
    EXPECT_EQ(master, parse_text_form(read_text_file(kTestPictureText)));
    EXPECT_EQ(write_xbin(master), read_binary_file(kTestPictureMaster));
}

TEST(Xbin, WritesHeaderAndEveryCellPlain) {
    const Picture picture = picture_of_rows(3, {{{'A', 0x1F}, {0, 0x07}, {' ', 0}}, {{'B', 0x8C}}});
    EXPECT_EQ(write_xbin(picture), xbin_header(3, 2, 0) + plain_cells({{'A', 0x1F},
                                                                       {0, 0x07},
                                                                       {' ', 0},  //
                                                                       {'B', 0x8C},
                                                                       {0, 0},
                                                                       {0, 0}}));
    EXPECT_EQ(read_xbin(write_xbin(picture)), picture);
}

TEST(Xbin, OnlyARowsTailOfZeroCellsIsUnwritten) {
    struct Case {
        std::vector<Cell> row;  // four cells
        int written;            // how many from the left are written
        const char* why;
    };
    const Case cases[] = {
        {{{'A', 7}, {0, 0}, {0, 0}, {0, 0}}, 1, "a (0, 0) tail is unwritten"},
        {{{0, 0}, {0, 0}, {'A', 7}, {0, 0}}, 3, "(0, 0) cells before a written one are written"},
        {{{'A', 7}, {0, 0}, {0, 0}, {0, 0x07}}, 4, "byte 0 in grey is written"},
        {{{'A', 7}, {0, 0}, {0, 0}, {' ', 0}}, 4, "a space on black is written"},
        {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0, "a row of (0, 0) is not written at all"},
        {{{'A', 7}, {'B', 7}, {'C', 7}, {'D', 7}}, 4, "a full row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Picture picture = read_xbin(xbin_header(4, 1, 0) + plain_cells(c.row));
        EXPECT_EQ(written_length(picture, 1), c.written);
        EXPECT_EQ(count_written(picture), c.written);
        for (int x = 1; x <= c.written; ++x)
            EXPECT_EQ(picture.at(x, 1), c.row[static_cast<std::size_t>(x - 1)]);
    }
}

TEST(Xbin, ReadsEveryKindOfCompressedChunk) {
    // A 5 x 2 picture; the chunk type is in bits 6-7, the count - 1 in bits 0-5.
    const std::vector<Cell> cells = {{'A', 0x1F}, {'B', 0x2E}, {'C', 0x07}, {'C', 0x70},
                                     {'D', 0x4F}, {'E', 0x4F}, {'F', 0x4F}, {'=', 0x03},
                                     {'=', 0x03}, {'=', 0x03}};
    const Bytes chunks = {
        0x01, 'A',  0x1F, 'B',  0x2E,  // plain, 2 cells
        0x41, 'C',  0x07, 0x70,        // same glyph, 2 attributes
        0x82, 0x4F, 'D',  'E',  'F',   // same attribute, 3 glyphs
        0xC2, '=',  0x03,              // same cell 3 times, across the row end
    };
    const Picture compressed = read_xbin(xbin_header(5, 2, kXbinCompressed) + chunks);
    EXPECT_EQ(compressed, read_xbin(xbin_header(5, 2, 0) + plain_cells(cells)));
    EXPECT_EQ(compressed.at(4, 1), (Cell{'C', 0x70}));
    EXPECT_EQ(compressed.at(5, 2), (Cell{'=', 0x03}));
}

TEST(Xbin, LongestCompressedChunkCoversSixtyFourCells) {
    const Picture picture =
        read_xbin(xbin_header(64, 1, kXbinCompressed) + Bytes{0xFF, 0xB0, 0x08});
    EXPECT_EQ(picture, picture_of_rows(64, {cells(64, Cell{0xB0, 0x08})}));
}

TEST(Xbin, SkipsPaletteAndFontAndWhatFollowsTheCells) {
    const Bytes palette(48, 0x3F);
    const Bytes font(16 * 256, 0xAA);
    const Bytes sauce = {0x1A, 'S', 'A', 'U', 'C', 'E', '0', '0'};
    const Picture picture = read_xbin(xbin_header(2, 1, kXbinPalette | kXbinFont) + palette + font +
                                      plain_cells({{'O', 0x0A}, {'K', 0x0A}}) + sauce);
    EXPECT_EQ(picture, picture_of_rows(2, {{{'O', 0x0A}, {'K', 0x0A}}}));
}

TEST(Xbin, ShortOrMalformedFilesAreRefusedWithAReason) {
    struct Case {
        Bytes bytes;
        std::string message;  // the whole error
        const char* why;
    };
    const Bytes two_cells = plain_cells({{'A', 7}, {'B', 7}});
    const Case cases[] = {
        {{'X', 'B', 'I', 'N'}, "too short for an XBin header (4 bytes)", "header cut"},
        {Bytes{'X', 'B', 'I', 'M', 0x1A, 2, 0, 1, 0, 16, 0} + two_cells,
         "not an XBin file (it does not start with \"XBIN\" and 0x1A)", "signature"},
        {xbin_header(2, 1, 0) + Bytes{'A', 7, 'B'}, "the file ends after 1 of 2 cells",
         "plain cells cut"},
        {xbin_header(3, 1, kXbinCompressed) + Bytes{0xC1, 'A', 7},
         "the file ends after 2 of 3 cells", "compressed cells cut"},
        {xbin_header(3, 1, kXbinCompressed) + Bytes{0x41, 'A', 7, 7, 0xC1, 'B', 7},
         "a compressed run at cell 3 runs past the picture's last cell", "run too long"},
        {xbin_header(2, 1, kXbinPalette) + Bytes(20, 0), "the file ends after 0 of 2 cells",
         "palette cut"},
        {xbin_header(0, 1, 0), "a picture of 0x1 cells is out of range (1 to 1000 each way)",
         "no columns"},
        {xbin_header(2, 1, kXbinNonBlink) + two_cells,
         "the picture uses bright backgrounds (non-blink mode), which the program cannot show; "
         "save it with blink",
         "iCE colours"},
        {xbin_header(2, 1, kXbinWideFont) + two_cells,
         "the picture uses a 512-glyph font, which the program cannot show", "512 glyphs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of(c.bytes), c.message);
    }
}

TEST(Xbin, FileErrorsNameTheFile) {
    try {
        read_xbin_file(kSourceDir / "no-such-master.xb");
        ADD_FAILURE() << "accepted";
    } catch (const PictureError& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-master.xb: cannot be opened"),
                  std::string::npos)
            << e.what();
    }
}

TEST(Xbin, RefusesPicturesAMasterCannotHold) {
    struct Case {
        Picture picture;
        std::string message;
        const char* why;
    };
    Picture gap = picture_of_rows(3, {{{'A', 7}, {'B', 7}, {'C', 7}}, {{'D', 7}, {'E', 7}}});
    gap.unset(1, 2);
    const Case cases[] = {
        {gap,
         "row 2, column 1: an unwritten cell before a written one; only the end of a row can be "
         "left unwritten",
         "a gap inside a row"},
        {picture_of_rows(3, {{{'A', 7}, {0, 0}}}),
         "row 1, column 2: a written cell of byte 0 on black ends the row and would read back "
         "unwritten; write a space (byte 32) there instead",
         "a written (0, 0) ending a row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            write_xbin(c.picture);
            ADD_FAILURE() << "written";
        } catch (const PictureError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace darerod
