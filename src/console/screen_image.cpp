// The decoder of the crunched screen format.
#include "console/screen_image.hpp"

#include <algorithm>

namespace darerod {
namespace {

struct Decoder {
    CellGrid& cells;
    int cell;                    // the current cell, linear; may lie outside the grid
    int line_start;              // where code 24 returns to, one row down
    std::uint8_t attribute = 0;  // A: black on black at the start of every image
    int first = kScreenCells;    // the first and last cells written
    int last = -1;

    void write(std::uint8_t ch) {
        if (cell >= 0 && cell < kScreenCells) {
            cells[static_cast<std::size_t>(cell)] = Cell{ch, attribute};
            first = std::min(first, cell);
            last = std::max(last, cell);
        }
        ++cell;
    }
    void write_run(int count, std::uint8_t ch) {
        for (int i = 0; i < count; ++i)
            write(ch);
    }
};

}  // namespace

RowMask decode_screen_image(CellGrid& cells, const std::uint8_t* image, int length,
                            int start_cell) {
    Decoder d{cells, start_cell, start_cell};
    int i = 0;
    while (i < length) {
        const std::uint8_t code = image[i++];
        if (code < kImageBackgroundBase) {
            d.attribute = static_cast<std::uint8_t>((d.attribute & 0xF0) | code);
        } else if (code < kImageNewLine) {
            d.attribute = static_cast<std::uint8_t>((d.attribute & 0x8F) |
                                                    ((code - kImageBackgroundBase) << 4));
        } else if (code == kImageNewLine) {
            d.line_start += kScreenColumns;
            d.cell = d.line_start;
        } else if (code == kImageSpaceRun) {
            if (length - i < 1) break;
            d.write_run(image[i++] + 1, ' ');
        } else if (code == kImageCharRun) {
            if (length - i < 2) break;
            const int count = image[i] + 1;
            d.write_run(count, image[i + 1]);
            i += 2;
        } else if (code == kImageBlinkToggle) {
            d.attribute ^= 0x80;
        } else if (code >= kImageFirstGlyph) {
            d.write(code);
        }
        // 28-31: skipped
    }
    return d.last < 0 ? 0 : rows_of_cells(d.first, d.last);
}

void decode_screen_image(const ScreenImage& image, int start_cell) {
    Console& c = console();
    c.changed_rows |= decode_screen_image(c.cells, image.bytes, image.length, start_cell);
}

}  // namespace darerod
