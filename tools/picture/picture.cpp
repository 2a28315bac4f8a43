// The picture model's helpers: construction, the written extent of rows, and whole-file
// reading and writing with errors that name the file.
#include "picture/picture.hpp"

#include <fstream>
#include <iterator>

namespace darerod {

// Throws before anything is allocated. The cells come back unwritten, to be filled with
// Picture::set or by replacing the vectors whole.
Picture make_picture(int width, int height) {
    if (width < 1 || width > kMaxPictureSide || height < 1 || height > kMaxPictureSide)
        throw PictureError("a picture of " + std::to_string(width) + "x" + std::to_string(height) +
                           " cells is out of range (1 to " + std::to_string(kMaxPictureSide) +
                           " each way)");
    // With both sides at most 1000 the product is at most 1,000,000, so the int multiplication
    // cannot overflow.
    const auto cells = static_cast<std::size_t>(width * height);
    // Unwritten cells hold (0, 0), as Picture::unset leaves them. Picture's operator== compares
    // the hidden cells too, so another value here would make equal-looking pictures differ.
    return Picture{width, height, std::vector<Cell>(cells, Cell{0, 0}),
                   std::vector<bool>(cells, false)};
}

Picture picture_from_grid(const CellGrid& grid) {
    Picture picture = make_picture(kScreenColumns, kScreenRows);
    // The grid is taken in its own order, which must be row by row for Picture::index to find the
    // cells.
    picture.cells.assign(grid.begin(), grid.end());
    picture.written.assign(grid.size(), true);
    return picture;
}

// Scans back from the right edge, so gaps are not noticed: a row with cells 1, 2 and 5 written
// gives 5. A row with none gives 0.
int written_length(const Picture& picture, int y) {
    for (int x = picture.width; x >= 1; --x)
        if (picture.is_written(x, y)) return x;
    return 0;
}

int count_written(const Picture& picture) {
    int count = 0;
    for (const bool w : picture.written)
        count += w ? 1 : 0;
    return count;
}

void check_unwritten_only_at_row_ends(const Picture& picture) {
    for (int y = 1; y <= picture.height; ++y) {
        const int length = written_length(picture, y);
        // The cell at `length` is known to be written; an empty row has length 0 and skips the
        // loop.
        for (int x = 1; x < length; ++x)
            if (!picture.is_written(x, y))
                throw PictureError("row " + std::to_string(y) + ", column " + std::to_string(x) +
                                   ": an unwritten cell before a written one; only the end of "
                                   "a row can be left unwritten");
    }
}

std::vector<std::uint8_t> read_binary_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PictureError(path.string() + ": cannot be opened for reading");
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    if (in.bad()) throw PictureError(path.string() + ": read failed");
    return bytes;
}

void write_binary_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only here. A failed open or write also
    // leaves its error in the stream, and the one test below catches all three.
    out.close();
    if (!out) throw PictureError(path.string() + ": cannot be written");
}

// The bytes are read untranslated, so a carriage return stays in the text, where parse_text_form
// refuses it.
std::string read_text_file(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = read_binary_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Binary writing keeps each "\n" a single byte on every platform.
void write_text_file(const std::filesystem::path& path, const std::string& text) {
    write_binary_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace darerod
