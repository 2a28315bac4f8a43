// The picture model of the tools: a rectangle of cells, each written or left unwritten, as the
// masters, the text form, the crunched data and the screen dumps all see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/console.hpp"

namespace darerod {

// Every failure of the tools: a message for a person, naming the file, line or cell at fault.
class PictureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr int kMaxPictureSide = 1000;  // columns or rows; no picture of the program comes near

struct Picture {
    int width = 0;              // columns, 1 to kMaxPictureSide
    int height = 0;             // rows, 1 to kMaxPictureSide
    std::vector<Cell> cells;    // row by row, width * height
    std::vector<bool> written;  // per cell: false where the picture leaves the screen alone

    // Cells are addressed (x, y) from 1, as positions on the screen are.
    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>((y - 1) * width + (x - 1));
    }
    const Cell& at(int x, int y) const { return cells[index(x, y)]; }
    bool is_written(int x, int y) const { return written[index(x, y)]; }
    void set(int x, int y, Cell cell) {
        cells[index(x, y)] = cell;
        written[index(x, y)] = true;
    }
    void unset(int x, int y) {
        cells[index(x, y)] = Cell{0, 0};
        written[index(x, y)] = false;
    }
    friend bool operator==(const Picture&, const Picture&) = default;
};

// A picture of the given size with no cell written; throws for a size out of range.
Picture make_picture(int width, int height);
// The whole 80 x 25 console grid as a picture, every cell written.
Picture picture_from_grid(const CellGrid& grid);

// The number of cells of row y up to and including its last written cell.
int written_length(const Picture& picture, int y);
int count_written(const Picture& picture);
// Throws, naming the first such cell, when an unwritten cell has a written cell after it on its
// row: the masters and the crunched format can leave only the end of a row unwritten.
void check_unwritten_only_at_row_ends(const Picture& picture);

std::vector<std::uint8_t> read_binary_file(const std::filesystem::path& path);
void write_binary_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace darerod
