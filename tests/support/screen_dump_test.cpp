// Golden screens: the dump of the console grid, the comparison that shows the first differing
// row and leaves the observed dump beside the golden one, the update switch, the .BIN export.
#include "support/screen_dump.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "picture/picture.hpp"
#include "picture/text_form.hpp"
#include "support/ansilove.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

namespace fs = std::filesystem;

CellGrid sample_grid() {
    CellGrid grid;
    grid.fill(Cell{' ', 0x07});
    grid[static_cast<std::size_t>(cell_index(1, 1))] = Cell{0, 0x00};
    grid[static_cast<std::size_t>(cell_index(80, 1))] = Cell{0xDB, 0x4E};
    grid[static_cast<std::size_t>(cell_index(3, 7))] = Cell{'Z', 0x9F};
    return grid;
}

TEST(ScreenDump, ShowsEveryCellOfTheGrid) {
    const std::string dump = screen_dump(sample_grid());
    const std::string blank = "|" + std::string(80, ' ') + "|\n";
    EXPECT_TRUE(
        dump.starts_with("DaRERod screen 80x25\nglyphs\n|␀" + std::string(78, ' ') + "█|\n"))
        << dump.substr(0, 120);
    EXPECT_NE(dump.find("\n|  Z" + std::string(77, ' ') + "|\n"), std::string::npos);
    EXPECT_NE(dump.find("foreground\n|0" + std::string(78, '7') + "E|\n"), std::string::npos);
    EXPECT_NE(dump.find("background\n|0" + std::string(78, '0') + "4|\n"), std::string::npos);
    EXPECT_NE(dump.find("\n|009" + std::string(77, '0') + "|\n"), std::string::npos);
    EXPECT_EQ(parse_text_form(dump), picture_from_grid(sample_grid()));
}

class GoldenTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        golden_ = dir_ / "screen.txt";
        observed_ = dir_ / "screen.txt.observed";
        ::unsetenv(kUpdateGoldenVariable);
    }
    void TearDown() override {
        ::unsetenv(kUpdateGoldenVariable);
        TempDirTest::TearDown();
    }
    fs::path golden_;
    fs::path observed_;
};

TEST_F(GoldenTest, AMatchingScreenPassesAndLeavesNoObservedDump) {
    write_text_file(golden_, screen_dump(sample_grid()));
    write_text_file(observed_, "stale");
    expect_screen_matches(sample_grid(), golden_);
    EXPECT_FALSE(fs::exists(observed_));
}

TEST_F(GoldenTest, AMismatchShowsTheFirstDifferingRowAndWritesTheObservedDump) {
    write_text_file(golden_, screen_dump(sample_grid()));
    CellGrid changed = sample_grid();
    changed[static_cast<std::size_t>(cell_index(5, 12))] = Cell{'q', 0x07};
    changed[static_cast<std::size_t>(cell_index(5, 20))] = Cell{'r', 0x07};
    const std::string row = std::string(80, ' ');
    EXPECT_NONFATAL_FAILURE(expect_screen_matches(changed, golden_),
                            "first difference at glyphs row 12 (line 14):\n"
                            "  expected |" +
                                row +
                                "|\n"
                                "  observed |    q" +
                                row.substr(5) + "|\n");
    EXPECT_EQ(read_text_file(observed_), screen_dump(changed));
}

TEST_F(GoldenTest, AColourOnlyMismatchNamesItsLayer) {
    write_text_file(golden_, screen_dump(sample_grid()));
    CellGrid changed = sample_grid();
    changed[static_cast<std::size_t>(cell_index(80, 25))].attr = 0x17;
    EXPECT_NONFATAL_FAILURE(expect_screen_matches(changed, golden_),
                            "first difference at background row 25 (line 79)");
}

TEST_F(GoldenTest, AMissingGoldenFailsAndLeavesTheObservedDump) {
    EXPECT_NONFATAL_FAILURE(expect_screen_matches(sample_grid(), golden_), "no golden screen");
    EXPECT_EQ(read_text_file(observed_), screen_dump(sample_grid()));
}

TEST_F(GoldenTest, TheUpdateSwitchWritesTheGolden) {
    write_text_file(golden_, "old");
    ::setenv(kUpdateGoldenVariable, "1", 1);
    expect_screen_matches(sample_grid(), golden_);
    EXPECT_EQ(read_text_file(golden_), screen_dump(sample_grid()));
    ::unsetenv(kUpdateGoldenVariable);
    expect_screen_matches(sample_grid(), golden_);
}

TEST_F(GoldenTest, TheScreenBinRendersAtEightyColumns) {
    const fs::path bin = dir_ / "screen.bin";
    write_screen_bin(sample_grid(), bin);
    EXPECT_EQ(fs::file_size(bin), 80u * 25 * 2 + 1 + 128);
    const auto ansilove = find_ansilove();
    if (!ansilove) GTEST_SKIP() << "ansilove is not installed (Debian package ansilove)";
    ASSERT_TRUE(render_with_ansilove(*ansilove, bin, dir_ / "screen.png"));
    EXPECT_EQ(png_size(dir_ / "screen.png"), std::optional<PngSize>(PngSize{640, 400}));
}

}  // namespace
}  // namespace darerod
