// The XBin reader and writer of the picture masters.
#include "picture/xbin.hpp"

#include <string>

namespace darerod {
namespace {

// The last byte is part of the signature, so read_xbin compares all five.
constexpr std::uint8_t kSignature[5] = {'X', 'B', 'I', 'N', 0x1A};
constexpr int kPaletteSize = 48;       // 16 colours of three 6-bit components
constexpr int kChunkCountMask = 0x3F;  // bits 0-5 of a chunk's first byte: count - 1
constexpr Cell kUnwrittenCell{0, 0};

// The compressed form: a chunk type in bits 6-7 says which of glyph and attribute are given
// once for the whole chunk rather than once per cell.
enum class ChunkType { kPlain = 0, kSameGlyph = 1, kSameAttribute = 2, kSameCell = 3 };

// A cursor over the file's bytes that starts behind the header; read_xbin moves it past a palette
// and font before the first take().
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = kXbinHeaderSize;

    // The two counts serve only the error message. `at` may already lie beyond the end after a
    // skipped palette or font, which the test also covers.
    std::uint8_t take(int cells_read, int cells) {
        if (at >= bytes.size())
            throw PictureError("the file ends after " + std::to_string(cells_read) + " of " +
                               std::to_string(cells) + " cells");
        return bytes[at++];
    }
};

// Low byte first: 0x50, 0x00 is 80. The caller must make sure that both bytes exist.
int u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8);
}

void check_flags(std::uint8_t flags) {
    if (flags & kXbinNonBlink)
        throw PictureError(
            "the picture uses bright backgrounds (non-blink mode), which the "
            "program cannot show; save it with blink");
    if (flags & kXbinWideFont)
        throw PictureError("the picture uses a 512-glyph font, which the program cannot show");
}

void read_plain(Reader& in, std::vector<Cell>& cells) {
    // The vector must already have the picture's size, as it sets how many cells are read.
    const int total = static_cast<int>(cells.size());
    for (int i = 0; i < total; ++i) {
        const std::uint8_t ch = in.take(i, total);
        cells[static_cast<std::size_t>(i)] = Cell{ch, in.take(i, total)};
    }
}

void read_compressed(Reader& in, std::vector<Cell>& cells) {
    const int total = static_cast<int>(cells.size());
    int i = 0;
    while (i < total) {
        // Head 0xC4 is type 3 with count 4 + 1 = 5: one glyph and one attribute follow for five
        // equal cells. Head 0x42 is type 1 with count 3: one glyph, then three attributes.
        const std::uint8_t head = in.take(i, total);
        const auto type = static_cast<ChunkType>(head >> 6);
        const int count = (head & kChunkCountMask) + 1;
        // Tested before the run is stored, which keeps the index below inside `cells`. Only the
        // picture's end counts; a run may cross from one row into the next.
        if (i + count > total)
            throw PictureError("a compressed run at cell " + std::to_string(i + 1) +
                               " runs past the picture's last cell");
        Cell shared{};
        if (type == ChunkType::kSameGlyph || type == ChunkType::kSameCell)
            shared.ch = in.take(i, total);
        if (type == ChunkType::kSameAttribute || type == ChunkType::kSameCell)
            shared.attr = in.take(i, total);
        // `i` moves along with `k`, so it stands at the next chunk's first cell afterwards and
        // errors report the right count.
        for (int k = 0; k < count; ++k, ++i) {
            Cell cell = shared;
            // Where a cell brings both bytes, the glyph comes before the attribute.
            if (type == ChunkType::kPlain || type == ChunkType::kSameAttribute)
                cell.ch = in.take(i, total);
            if (type == ChunkType::kPlain || type == ChunkType::kSameGlyph)
                cell.attr = in.take(i, total);
            cells[static_cast<std::size_t>(i)] = cell;
        }
    }
}

// A row's (0, 0) tail is what the picture leaves unwritten.
void mark_unwritten_tails(Picture& picture) {
    // If cells 73 to 80 of an 80-column row are (0, 0), the row ends up 72 cells long. A (0, 0)
    // cell with another value after it stays written, so unwritten cells occur only at row ends.
    for (int y = 1; y <= picture.height; ++y)
        for (int x = picture.width; x >= 1 && picture.at(x, y) == kUnwrittenCell; --x)
            picture.unset(x, y);
}

// Looking at the last written cell is enough: if it is not (0, 0), it stops mark_unwritten_tails
// before any earlier cell.
void check_row_ends_read_back(const Picture& picture) {
    for (int y = 1; y <= picture.height; ++y) {
        const int length = written_length(picture, y);
        if (length > 0 && picture.at(length, y) == kUnwrittenCell)
            throw PictureError("row " + std::to_string(y) + ", column " + std::to_string(length) +
                               ": a written cell of byte 0 on black ends the row and would read "
                               "back unwritten; write a space (byte 32) there instead");
    }
}

void put_u16(std::vector<std::uint8_t>& out, int value) {
    // Low byte first, as u16_at reads it: 300 becomes 0x2C, 0x01.
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

Picture read_xbin(std::span<const std::uint8_t> bytes) {
    // Must come first, since the signature and the header fields are read without further bounds
    // checks.
    if (bytes.size() < kXbinHeaderSize)
        throw PictureError("too short for an XBin header (" + std::to_string(bytes.size()) +
                           " bytes)");
    if (!std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
        throw PictureError("not an XBin file (it does not start with \"XBIN\" and 0x1A)");
    const std::uint8_t font_height = bytes[9];
    const std::uint8_t flags = bytes[10];
    check_flags(flags);
    Picture picture = make_picture(u16_at(bytes, 5), u16_at(bytes, 7));
    Reader in{bytes};
    // The palette and font are skipped, not used. The palette comes first, then 256 glyphs of
    // `font_height` bytes each: 4096 bytes for height 16.
    if (flags & kXbinPalette) in.at += kPaletteSize;
    if (flags & kXbinFont) in.at += static_cast<std::size_t>(font_height) * 256;
    if (flags & kXbinCompressed)
        read_compressed(in, picture.cells);
    else
        read_plain(in, picture.cells);
    // What follows the cells (a SAUCE record, say) is not the picture's.
    picture.written.assign(picture.cells.size(), true);
    // Has to follow the assign, which would otherwise mark the tails as written again.
    mark_unwritten_tails(picture);
    return picture;
}

Picture read_xbin_file(const std::filesystem::path& path) {
    // Outside the try because read_binary_file already names the path in its errors.
    const std::vector<std::uint8_t> bytes = read_binary_file(path);
    try {
        return read_xbin(bytes);
    } catch (const PictureError& e) {
        throw PictureError(path.string() + ": " + e.what());
    }
}

std::vector<std::uint8_t> write_xbin(const Picture& picture) {
    // Both checks run before any output: a gap inside a row, or a written (0, 0) at its end, would
    // come back from read_xbin changed.
    check_unwritten_only_at_row_ends(picture);
    check_row_ends_read_back(picture);
    std::vector<std::uint8_t> out(std::begin(kSignature), std::end(kSignature));
    put_u16(out, picture.width);
    put_u16(out, picture.height);
    out.push_back(kXbinFontHeight);
    // No flag is set: no palette, no font, no compression, and blink mode. The cells therefore
    // follow the header directly as plain pairs, the form read_plain takes.
    out.push_back(0);
    for (std::size_t i = 0; i < picture.cells.size(); ++i) {
        // Unwritten cells go out as (0, 0) whatever the vector holds, because that is what the
        // reader recognises.
        const Cell cell = picture.written[i] ? picture.cells[i] : kUnwrittenCell;
        out.push_back(cell.ch);
        out.push_back(cell.attr);
    }
    return out;
}

}  // namespace darerod
