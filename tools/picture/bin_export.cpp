// The .BIN writer and its SAUCE record (blink mode, 8-pixel letters, the IBM VGA font).
#include "picture/bin_export.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace darerod {
namespace {

constexpr std::uint8_t kEndOfFile = 0x1A;          // ends the cells before the record
constexpr std::uint8_t kBinaryTextType = 5;        // SAUCE DataType: .BIN
constexpr std::uint8_t kEightPixelLetters = 0x02;  // TFlags: letter spacing 01, blink, no iCE
constexpr int kTitleSize = 35;
constexpr int kAuthorSize = 20;
constexpr int kGroupSize = 20;
constexpr int kFontNameSize = 22;
constexpr std::string_view kFontName = "IBM VGA";

void put_padded(std::vector<std::uint8_t>& out, std::string_view text, int size, char pad) {
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<std::uint8_t>(
            i < static_cast<int>(text.size()) ? text[static_cast<std::size_t>(i)] : pad));
}

void put_little_endian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string today() {
    const std::chrono::year_month_day date{
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

void put_sauce(std::vector<std::uint8_t>& out, std::string_view title, int columns) {
    const auto file_size = static_cast<std::uint32_t>(out.size());
    out.push_back(kEndOfFile);
    put_padded(out, "SAUCE00", 7, ' ');
    put_padded(out, title, kTitleSize, ' ');
    put_padded(out, "", kAuthorSize, ' ');
    put_padded(out, "", kGroupSize, ' ');
    put_padded(out, today(), 8, ' ');
    put_little_endian(out, file_size, 4);
    out.push_back(kBinaryTextType);
    out.push_back(static_cast<std::uint8_t>(columns / 2));           // FileType: width in pairs
    put_little_endian(out, static_cast<std::uint32_t>(columns), 2);  // TInfo1
    put_little_endian(out, 0, 6);                                    // TInfo2-4
    out.push_back(0);                                                // no comment lines
    out.push_back(kEightPixelLetters);
    put_padded(out, kFontName, kFontNameSize, '\0');
}

}  // namespace

int bin_columns(const Picture& picture) {
    return picture.width + picture.width % 2;
}

std::vector<std::uint8_t> write_bin(const Picture& picture, std::string_view title) {
    const int columns = bin_columns(picture);
    if (columns / 2 > 255) throw PictureError("too wide for a SAUCE BinaryText record");
    std::vector<std::uint8_t> out;
    for (int y = 1; y <= picture.height; ++y)
        for (int x = 1; x <= columns; ++x) {
            const bool shown = x <= picture.width && picture.is_written(x, y);
            out.push_back(shown ? picture.at(x, y).ch : 0);
            out.push_back(shown ? picture.at(x, y).attr : 0);
        }
    put_sauce(out, title, columns);
    return out;
}

}  // namespace darerod
