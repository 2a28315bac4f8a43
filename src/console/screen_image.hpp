// Screen images: the crunched run-length format in which every picture is stored, and the
// decoder that draws one straight into the console's cell grid.
#pragma once

#include <cstdint>

#include "console/console.hpp"

namespace darerod {

struct ScreenImage {
    const std::uint8_t* bytes;  // the crunched codes
    int length;                 // in bytes
};

// The codes of the format.
constexpr std::uint8_t kImageBackgroundBase = 16;  // 16-23 set the background
constexpr std::uint8_t kImageNewLine = 24;
constexpr std::uint8_t kImageSpaceRun = 25;  // n: n + 1 spaces
constexpr std::uint8_t kImageCharRun = 26;   // n, c: c written n + 1 times
constexpr std::uint8_t kImageBlinkToggle = 27;
constexpr std::uint8_t kImageFirstGlyph = 32;  // 32-255 write themselves

// Draws `length` bytes of an image into `cells`, its top-left cell at the linear index
// start_cell. The cursor and current attribute are untouched; cells outside the grid are
// not written; nothing is read past `length`. Returns the rows it wrote on.
RowMask decode_screen_image(CellGrid& cells, const std::uint8_t* image, int length, int start_cell);
// The same, into the program's console, whose changed rows it marks.
void decode_screen_image(const ScreenImage& image, int start_cell);

}  // namespace darerod
