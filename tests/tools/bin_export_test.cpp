// The .BIN export: cells padded to an even width, the SAUCE record's fields, and a real render
// by ansilove at the width the record gives.
#include "picture/bin_export.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture/xbin.hpp"
#include "pictures.hpp"
#include "support/ansilove.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

using Bytes = std::vector<std::uint8_t>;

int u16_at(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8;
}

TEST(BinExport, WritesCellsPaddedToAnEvenWidthAndASauceRecord) {
    const Picture picture =
        picture_of_rows(3, {{{'A', 0x1F}, {'B', 0x8C}}, cells(3, {0xB0, 0x07})});
    const Bytes bin = write_bin(picture, "test");
    const Bytes cells_part = {
        'A',  0x1F, 'B',  0x8C, 0,    0, 0, 0,  // row 1: unwritten, then padding
        0xB0, 7,    0xB0, 7,    0xB0, 7, 0, 0};
    ASSERT_EQ(bin.size(), cells_part.size() + 1 + kSauceSize);
    EXPECT_EQ(Bytes(bin.begin(), bin.begin() + 16), cells_part);
    EXPECT_EQ(bin[16], 0x1A) << "end-of-file byte before the record";
    const std::size_t sauce = 17;
    EXPECT_EQ(std::string(bin.begin() + sauce, bin.begin() + sauce + 7), "SAUCE00");
    EXPECT_EQ(std::string(bin.begin() + sauce + 7, bin.begin() + sauce + 42),
              "test" + std::string(31, ' '));
    const std::string date(bin.begin() + sauce + 82, bin.begin() + sauce + 90);
    EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos) << date;
    EXPECT_EQ(u16_at(bin, sauce + 90), 16) << "file size, low half";
    EXPECT_EQ(u16_at(bin, sauce + 92), 0) << "file size, high half";
    EXPECT_EQ(bin[sauce + 94], 5) << "BinaryText";
    EXPECT_EQ(bin[sauce + 95], 2) << "width in pairs of columns";
    EXPECT_EQ(u16_at(bin, sauce + 96), 4) << "TInfo1: the width";
    EXPECT_EQ(bin[sauce + 105], 0x02) << "blink, 8-pixel letters";
    EXPECT_EQ(std::string(bin.begin() + sauce + 106, bin.begin() + sauce + 113), "IBM VGA");
}

class AnsiloveTest : public TempDirTest {};

TEST_F(AnsiloveTest, RendersAtTheRecordsWidth) {
    const auto ansilove = find_ansilove();
    if (!ansilove) GTEST_SKIP() << "ansilove is not installed (Debian package ansilove)";
    struct Case {
        Picture picture;
        PngSize want;  // 8 x 16 pixels a cell
        const char* why;
    };
    const Case cases[] = {
        {read_xbin_file(kTestPictureMaster), {20 * 8, 6 * 16}, "the test picture"},
        {make_picture(51, 21), {52 * 8, 21 * 16}, "a form's size, padded to 52 columns"},
        {picture_of_rows(79, std::vector<std::vector<Cell>>(23, cells(79, {0xDB, 0x4E}))),
         {80 * 8, 23 * 16},
         "the menu's size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto bin = dir_ / "picture.bin";
        const auto png = dir_ / "picture.png";
        std::filesystem::remove(png);
        write_binary_file(bin, write_bin(c.picture, "test"));
        ASSERT_TRUE(render_with_ansilove(*ansilove, bin, png));
        EXPECT_EQ(png_size(png), std::optional<PngSize>(c.want));
    }
}

}  // namespace
}  // namespace darerod
