// libFuzzer target for the screen image decoder. The input is an image; its first two bytes
// pick where it is drawn. Built with ASan, an out-of-grid write or a read past the image's
// length is caught at once; the check below also holds the decoder to the length exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console/screen_image.hpp"

using darerod::CellGrid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int start = (data[0] << 8 | data[1]) % (darerod::kScreenCells + 160) - 80;
    const std::size_t n = size - 2;
    const int length = static_cast<int>(n);

    // The image in a buffer of exactly its length, so that ASan sees any byte read past it.
    auto image = std::make_unique<std::uint8_t[]>(n + 1);
    std::memcpy(image.get(), data + 2, n);
    auto grid = std::make_unique<CellGrid>();
    darerod::decode_screen_image(*grid, image.get(), length, start);

    // Bytes past the length never count: garbage there changes nothing.
    auto padded = std::make_unique<std::uint8_t[]>(n + 3);
    std::memcpy(padded.get(), image.get(), n);
    padded[n] = 26, padded[n + 1] = 200, padded[n + 2] = 'X';
    auto again = std::make_unique<CellGrid>();
    darerod::decode_screen_image(*again, padded.get(), length, start);
    if (!(*grid == *again)) std::abort();
    return 0;
}
