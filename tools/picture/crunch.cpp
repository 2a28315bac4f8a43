// The encoder. Every written cell must come back exactly, so the attribute of each cell is
// fixed and so are the colour codes between cells that differ: the one choice left is how each
// run of equal cells is written, and taking the shortest for each run gives the shortest image.
#include "picture/crunch.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "console/screen_image.hpp"

namespace darerod {
namespace {

constexpr int kMaxRun = 256;  // cells one run code can write
// A row is never longer than a run can be, so no run of equal cells needs splitting.
static_assert(kScreenColumns <= kMaxRun);
constexpr int kSpaceRunCost = 2;  // 25, n
constexpr int kCharRunCost = 3;   // 26, n, c
constexpr std::uint8_t kForegroundMask = 0x0F;
constexpr std::uint8_t kBackgroundMask = 0x70;
constexpr std::uint8_t kBlinkMask = 0x80;
constexpr int kBytesPerLine = 16;  // of the generated array

struct Encoder {
    std::vector<std::uint8_t> out;
    std::uint8_t attribute = 0;  // the decoder's A: black on black at the start

    void set_attribute(std::uint8_t wanted) {
        const auto changed = static_cast<std::uint8_t>(attribute ^ wanted);
        if (changed & kForegroundMask) out.push_back(wanted & kForegroundMask);
        if (changed & kBackgroundMask)
            out.push_back(static_cast<std::uint8_t>(kImageBackgroundBase +
                                                    ((wanted & kBackgroundMask) >> 4)));
        if (changed & kBlinkMask) out.push_back(kImageBlinkToggle);
        attribute = wanted;
    }

    // `count` equal cells: written out where that is no longer than a run code, and always by
    // a run where the glyph's byte is a code and cannot stand for itself.
    void put_run(Cell cell, int count) {
        set_attribute(cell.attr);
        const int run_cost = cell.ch == ' ' ? kSpaceRunCost : kCharRunCost;
        const auto n = static_cast<std::uint8_t>(count - 1);
        if (cell.ch >= kImageFirstGlyph && count <= run_cost)
            out.insert(out.end(), static_cast<std::size_t>(count), cell.ch);
        else if (cell.ch == ' ')
            out.insert(out.end(), {kImageSpaceRun, n});
        else
            out.insert(out.end(), {kImageCharRun, n, cell.ch});
    }

    void put_row(const Picture& picture, int y) {
        const int length = written_length(picture, y);
        int x = 1;
        while (x <= length) {
            const Cell cell = picture.at(x, y);
            int count = 1;
            while (x + count <= length && picture.at(x + count, y) == cell)
                ++count;
            put_run(cell, count);
            x += count;
        }
    }
};

int last_written_row(const Picture& picture) {
    for (int y = picture.height; y >= 1; --y)
        if (written_length(picture, y) > 0) return y;
    return 0;
}

std::string hex_byte(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X,", b);
    return text;
}

std::string byte_array(const std::vector<std::uint8_t>& bytes) {
    std::string out = "constexpr std::uint8_t kBytes[" + std::to_string(bytes.size()) + "] = {\n";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += i % kBytesPerLine == 0 ? "    " : " ";
        out += hex_byte(bytes[i]);
        if (i % kBytesPerLine == kBytesPerLine - 1 || i + 1 == bytes.size()) out += "\n";
    }
    return out + "};\n";
}

}  // namespace

std::vector<std::uint8_t> crunch(const Picture& picture) {
    if (picture.width > kScreenColumns)
        throw PictureError("the picture is " + std::to_string(picture.width) +
                           " columns wide; the screen has 80");
    check_unwritten_only_at_row_ends(picture);
    Encoder encoder;
    // Rows after the last written one need no code at all, not even their new-line codes.
    const int rows = last_written_row(picture);
    for (int y = 1; y <= rows; ++y) {
        if (y > 1) encoder.out.push_back(kImageNewLine);
        encoder.put_row(picture, y);
    }
    return encoder.out;
}

std::string image_constant_name(std::string_view picture_name) {
    const bool well_formed =
        !picture_name.empty() && std::islower(static_cast<unsigned char>(picture_name[0])) &&
        picture_name.back() != '_' && picture_name.find("__") == std::string_view::npos &&
        std::all_of(picture_name.begin(), picture_name.end(), [](char c) {
            return std::islower(static_cast<unsigned char>(c)) ||
                   std::isdigit(static_cast<unsigned char>(c)) || c == '_';
        });
    if (!well_formed)
        throw PictureError("\"" + std::string(picture_name) +
                           "\" is no picture name (lower case words joined by \"_\")");
    std::string name = "k";
    bool word_start = true;
    for (const char c : picture_name) {
        if (c != '_') name.push_back(word_start ? static_cast<char>(std::toupper(c)) : c);
        word_start = c == '_';
    }
    return name + "Image";
}

std::string crunched_source(std::string_view picture_name, std::string_view master_path,
                            const Picture& picture) {
    const std::string constant = image_constant_name(picture_name);
    const std::vector<std::uint8_t> bytes = crunch(picture);
    std::string out = "// generated by tools/picture from " + std::string(master_path) +
                      ", do not edit\n// The " + std::string(picture_name) + " picture, " +
                      std::to_string(picture.width) + " x " + std::to_string(picture.height) +
                      " cells of which " + std::to_string(count_written(picture)) +
                      " are written, in the crunched screen format.\n"
                      "#include <cstdint>\n\n#include \"console/screen_image.hpp\"\n\n"
                      "namespace darerod {\n";
    if (bytes.empty())
        return out + "\nextern const ScreenImage " + constant + ";\nconst ScreenImage " + constant +
               "{nullptr, 0};\n\n}  // namespace darerod\n";
    return out + "namespace {\n\n// clang-format off\n" + byte_array(bytes) +
           "// clang-format on\n\n}  // namespace\n\nextern const ScreenImage " + constant +
           ";\nconst ScreenImage " + constant + "{kBytes, static_cast<int>(sizeof kBytes)};\n\n" +
           "}  // namespace darerod\n";
}

}  // namespace darerod
