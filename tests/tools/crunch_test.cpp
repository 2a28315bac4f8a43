// The encoder: hand-worked small cases, shortest output against a search of every code
// sequence, the round trip through the program's decoder for the test picture and every master
// in src/images, and the C++ data the build makes of a master.
#include "picture/crunch.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console/screen_image.hpp"
#include "picture/xbin.hpp"
#include "pictures.hpp"

namespace darerod {

extern const ScreenImage kTestPictureImage;  // crunched by the build from the test picture

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr Cell kSentinel{'#', 0x5A};  // in every grid cell before decoding

// The first cell where decoding `bytes` at (column, row) over sentinels does not give the
// picture (written cells) or leave the sentinel (every other cell); empty when none.
std::string first_decoding_fault(const Picture& picture, const Bytes& bytes, int column, int row) {
    CellGrid grid;
    grid.fill(kSentinel);
    decode_screen_image(grid, bytes.data(), static_cast<int>(bytes.size()),
                        cell_index(column, row));
    for (int y = 1; y <= kScreenRows; ++y)
        for (int x = 1; x <= kScreenColumns; ++x) {
            const int px = x - column + 1;
            const int py = y - row + 1;
            const bool inside = px >= 1 && px <= picture.width && py >= 1 && py <= picture.height;
            const Cell want = inside && picture.is_written(px, py) ? picture.at(px, py) : kSentinel;
            const Cell got = grid[static_cast<std::size_t>(cell_index(x, y))];
            if (got == want) continue;
            std::ostringstream out;
            out << "screen cell (" << x << ", " << y << "): want " << int(want.ch) << "/0x"
                << std::hex << int(want.attr) << ", decoded " << std::dec << int(got.ch) << "/0x"
                << std::hex << int(got.attr);
            return out.str();
        }
    return "";
}

// ---- Hand-worked cases ----

constexpr Cell kGreySpace{' ', 0x07};
constexpr Cell kGreyA{'A', 0x07};

struct CrunchCase {
    Picture picture;
    Bytes want;
    const char* why;
};

TEST(Crunch, WritesTheShortestCodesForSmallCases) {
    const CrunchCase cases[] = {
        {picture_of_rows(3, {cells(1, kGreySpace)}), {7, ' '}, "one space"},
        {picture_of_rows(3, {cells(2, kGreySpace)}), {7, ' ', ' '}, "two spaces written out"},
        {picture_of_rows(3, {cells(3, kGreySpace)}), {7, 25, 2}, "three spaces use code 25"},
        {picture_of_rows(80, {cells(80, kGreySpace)}), {7, 25, 79}, "a whole row of spaces"},
        {picture_of_rows(4, {cells(3, kGreyA)}), {7, 'A', 'A', 'A'}, "three of a glyph written"},
        {picture_of_rows(4, {cells(4, kGreyA)}), {7, 26, 3, 'A'}, "four of a glyph use code 26"},
        {picture_of_rows(2, {cells(2, {' ', 0x00})}), {' ', ' '}, "black on black needs no code"},
        {picture_of_rows(3, {cells(3, {' ', 0x1F})}),
         {15, 17, 25, 2},
         "a run of spaces keeps its foreground"},
        {picture_of_rows(5,
                         {cells(1, {'A', 0x1F}) + cells(3, {' ', 0x10}) + cells(1, {'B', 0x1F})}),
         {15, 17, 'A', 0, 25, 2, 15, 'B'},
         "so spaces of another foreground cost two codes"},
        {picture_of_rows(2, {{{'A', 0x17}, {'B', 0x1E}}}),
         {7, 17, 'A', 14, 'B'},
         "a foreground code keeps the background"},
        {picture_of_rows(2, {{{'A', 0x17}, {'B', 0x47}}}),
         {7, 17, 'A', 20, 'B'},
         "a background code keeps the foreground"},
        {picture_of_rows(4, {cells(1, kGreyA), {}}), {7, 'A'}, "no code after the last row"},
        {picture_of_rows(4, {cells(1, kGreyA), cells(1, kGreyA)}),
         {7, 'A', 24, 'A'},
         "code 24 between rows"},
        {picture_of_rows(5, {cells(2, kGreyA), {}, cells(5, kGreyA), {}, {}}),
         {7, 'A', 'A', 24, 24, 26, 4, 'A'},
         "rows end early only where unwritten"},
        {picture_of_rows(3, {cells(1, kGreyA) + cells(2, {' ', 0})}),
         {7, 'A', 0, ' ', ' '},
         "written black cells at a row's end are written"},
        {picture_of_rows(3, {{{0x01, 0x07}, {0x18, 0x07}, {0x18, 0x07}}}),
         {7, 26, 0, 0x01, 26, 1, 0x18},
         "bytes 0-31 are glyphs only through code 26"},
        {picture_of_rows(2, {{{0, 0}, {'A', 0}}}), {26, 0, 0, 'A'}, "a written byte 0"},
        {picture_of_rows(3, {{{'A', 0x87}, {'B', 0x87}, {'C', 0x07}}}),
         {7, 27, 'A', 'B', 27, 'C'},
         "blink uses code 27 where it changes"},
        {picture_of_rows(1, {{}}), {}, "nothing written, no code"},
    };
    for (const CrunchCase& c : cases) {
        SCOPED_TRACE(c.why);
        const Bytes got = crunch(c.picture);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(first_decoding_fault(c.picture, got, 1, 1), "");
    }
}

TEST(Crunch, RefusesWhatTheFormatCannotDraw) {
    Picture gap = picture_of_rows(3, {cells(3, kGreyA)});
    gap.unset(2, 1);
    EXPECT_THROW(crunch(gap), PictureError);
    EXPECT_THROW(crunch(make_picture(81, 1)), PictureError);
}

// ---- Shortest output ----

// The length of the shortest code sequence that draws `picture` exactly from its top-left
// cell, found by a search over (row, cells done in it, attribute A) of every code the decoder
// reads. It knows nothing of how the encoder chooses.
int shortest_encoding_length(const Picture& picture) {
    int rows = 0;
    for (int y = 1; y <= picture.height; ++y)
        if (written_length(picture, y) > 0) rows = y;
    if (rows == 0) return 0;
    const int columns = picture.width + 1;
    auto state = [&](int y, int x, int a) { return ((y - 1) * columns + x) * 256 + a; };
    std::vector<int> dist(static_cast<std::size_t>(rows * columns * 256), 1 << 30);
    using Entry = std::pair<int, int>;  // (length, state)
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    auto reach = [&](int s, int length) {
        if (length < dist[static_cast<std::size_t>(s)]) {
            dist[static_cast<std::size_t>(s)] = length;
            queue.push({length, s});
        }
    };
    reach(state(1, 0, 0), 0);
    while (!queue.empty()) {
        const auto [length, s] = queue.top();
        queue.pop();
        if (length > dist[static_cast<std::size_t>(s)]) continue;
        const int a = s % 256;
        const int x = (s / 256) % columns;
        const int y = s / 256 / columns + 1;
        const int done = written_length(picture, y);
        if (y == rows && x == done) return length;
        for (int f = 0; f < 16; ++f)
            reach(state(y, x, (a & 0xF0) | f), length + 1);
        for (int b = 0; b < 8; ++b)
            reach(state(y, x, (a & 0x8F) | (b << 4)), length + 1);
        reach(state(y, x, a ^ 0x80), length + 1);
        if (x == done && y < rows) reach(state(y + 1, 0, a), length + 1);
        if (x == done) continue;
        const Cell next = picture.at(x + 1, y);
        if (next.attr != a) continue;
        if (next.ch >= 32) reach(state(y, x + 1, a), length + 1);
        for (int n = 1; x + n <= done && picture.at(x + n, y) == next; ++n) {
            if (next.ch == ' ') reach(state(y, x + n, a), length + 2);
            reach(state(y, x + n, a), length + 3);
        }
    }
    return -1;
}

// Small pictures with long runs, control glyphs, blink and unwritten row ends.
Picture random_picture(std::mt19937& random) {
    constexpr std::uint8_t kGlyphs[] = {' ', ' ', 'A', 'B', 0, 1, 24, 26, 0xDB};
    constexpr std::uint8_t kAttributes[] = {0x00, 0x07, 0x17, 0x1F, 0x87, 0x70, 0x0F, 0xC4};
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Picture picture = make_picture(1 + pick(9), 1 + pick(3));
    Cell cell{' ', 0};
    for (int y = 1; y <= picture.height; ++y) {
        const int length = pick(picture.width + 1);
        for (int x = 1; x <= length; ++x) {
            if (pick(2) == 0) cell.ch = kGlyphs[pick(sizeof kGlyphs)];
            if (pick(3) == 0) cell.attr = kAttributes[pick(sizeof kAttributes)];
            picture.set(x, y, cell);
        }
    }
    return picture;
}

TEST(Crunch, IsAsShortAsAnyExactEncoding) {
    std::mt19937 random(1994);
    for (int i = 0; i < 400; ++i) {
        const Picture picture = random_picture(random);
        SCOPED_TRACE("random picture " + std::to_string(i));
        const Bytes bytes = crunch(picture);
        ASSERT_EQ(first_decoding_fault(picture, bytes, 1, 1), "");
        ASSERT_EQ(static_cast<int>(bytes.size()), shortest_encoding_length(picture));
    }
}

// ---- The real pictures ----

struct KnownImage {
    std::string_view name;
    int width;
    int height;
    int written;  // cells it writes
    int column;   // where the program draws its top-left cell
    int row;
};

// clang-format off
constexpr KnownImage kKnownImages[] = {
    /* name            width height written column row */
    {"menu",           79,   23,    1812,   1,     1},
    {"closing",        72,   22,    1430,   1,     1},
    {"artist_form",    51,   21,    1071,   15,    2},
    {"coder_form",     51,   21,    1071,   15,    2},
    {"courier_form",   51,   21,    1071,   15,    2},
    {"essay",          51,   21,    1071,   15,    2},
};
// clang-format on

void expect_round_trip(const std::filesystem::path& master, int column, int row) {
    SCOPED_TRACE(master.filename().string());
    const Picture picture = read_xbin_file(master);
    const Bytes bytes = crunch(picture);
    EXPECT_EQ(first_decoding_fault(picture, bytes, column, row), "")
        << "drawn at " << column << ", " << row;
    std::cout << "[ figures  ] " << master.filename().string() << ": " << picture.width << "x"
              << picture.height << ", " << count_written(picture) << " cells written, "
              << bytes.size() << " bytes crunched\n";
}

TEST(CrunchRoundTrip, TestPictureDecodesToItsMasterAnywhere) {
    expect_round_trip(kTestPictureMaster, 1, 1);
    expect_round_trip(kTestPictureMaster, 15, 2);
    expect_round_trip(kTestPictureMaster, 61, 20);
}

TEST(CrunchRoundTrip, EveryMasterDecodesToItself) {
    int masters = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kImagesDir)) {
        if (entry.path().extension() != ".xb") continue;
        ++masters;
        const std::string name = entry.path().stem().string();
        const Picture picture = read_xbin_file(entry.path());
        int column = 1;
        int row = 1;
        for (const KnownImage& known : kKnownImages) {
            if (known.name != name) continue;
            SCOPED_TRACE(name);
            EXPECT_EQ(picture.width, known.width);
            EXPECT_EQ(picture.height, known.height);
            EXPECT_EQ(count_written(picture), known.written);
            column = known.column;
            row = known.row;
        }
        expect_round_trip(entry.path(), column, row);
    }
    if (masters == 0) GTEST_SKIP() << "no master in src/images yet";
}

TEST(CrunchRoundTrip, BuiltDataIsTheTestPictureCrunched) {
    const Picture master = read_xbin_file(kTestPictureMaster);
    const Bytes built(kTestPictureImage.bytes, kTestPictureImage.bytes + kTestPictureImage.length);
    EXPECT_EQ(built, crunch(master));
    EXPECT_EQ(first_decoding_fault(master, built, 1, 1), "");
}

// ---- The generated source ----

TEST(CrunchedSource, NamesItsConstantAfterThePicture) {
    struct Case {
        std::string_view name;
        std::string_view constant;  // empty: refused
    };
    const Case cases[] = {
        {"menu", "kMenuImage"},
        {"closing", "kClosingImage"},
        {"artist_form", "kArtistFormImage"},
        {"coder_form", "kCoderFormImage"},
        {"courier_form", "kCourierFormImage"},
        {"essay", "kEssayImage"},
        {"form2", "kForm2Image"},
        {"", ""},
        {"Menu", ""},
        {"2menu", ""},
        {"menu_", ""},
        {"artist__form", ""},
        {"artist-form", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        if (c.constant.empty())
            EXPECT_THROW(image_constant_name(c.name), PictureError);
        else
            EXPECT_EQ(image_constant_name(c.name), c.constant);
    }
}

// The bytes of the generated array, read back from its text.
Bytes array_bytes(const std::string& source, std::vector<int>& per_line) {
    Bytes bytes;
    std::istringstream lines(source);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("constexpr std::uint8_t kBytes[")) inside = true;
        if (!inside || !line.starts_with("    0x")) continue;
        per_line.push_back(0);
        for (std::size_t at = line.find("0x"); at != std::string::npos;
             at = line.find("0x", at + 1)) {
            bytes.push_back(
                static_cast<std::uint8_t>(std::stoi(line.substr(at + 2, 2), nullptr, 16)));
            ++per_line.back();
        }
    }
    return bytes;
}

TEST(CrunchedSource, IsMarkedGeneratedAndHoldsTheBytesSixteenToALine) {
    const Picture master = read_xbin_file(kTestPictureMaster);
    const std::string source = crunched_source("menu", "src/images/menu.xb", master);
    EXPECT_TRUE(
        source.starts_with("// generated by tools/picture from src/images/menu.xb, do not edit\n"));
    EXPECT_NE(source.find("const ScreenImage kMenuImage{kBytes, static_cast<int>(sizeof kBytes)};"),
              std::string::npos);
    std::vector<int> per_line;
    const Bytes bytes = array_bytes(source, per_line);
    EXPECT_EQ(bytes, crunch(master));
    ASSERT_FALSE(per_line.empty());
    for (std::size_t i = 0; i + 1 < per_line.size(); ++i)
        EXPECT_EQ(per_line[i], 16);
    EXPECT_EQ(per_line.back(), static_cast<int>(bytes.size() - 1) % 16 + 1);
}

TEST(CrunchedSource, APictureWithNothingWrittenHasNoBytes) {
    const std::string source =
        crunched_source("essay", "src/images/essay.xb", make_picture(51, 21));
    EXPECT_NE(source.find("const ScreenImage kEssayImage{nullptr, 0};"), std::string::npos);
    EXPECT_EQ(source.find("kBytes"), std::string::npos);
}

}  // namespace
}  // namespace darerod
