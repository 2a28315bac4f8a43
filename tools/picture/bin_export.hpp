// Export for previews: a .BIN (cells as text-mode video memory holds them, glyph and attribute
// byte, row by row) with a SAUCE record that tells a renderer such as ansilove the width.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "picture/picture.hpp"

namespace darerod {

constexpr int kSauceSize = 128;  // the record after the cells and an end-of-file byte

// Unwritten cells become black (0, 0) cells, as the cleared screen shows. SAUCE gives a
// BinaryText width in units of two columns, so an odd-width picture gets one more black column
// at its right; the width is also put in TInfo1, where `ansilove -S` reads it. `title` (up to
// 35 characters) names the picture in the record.
std::vector<std::uint8_t> write_bin(const Picture& picture, std::string_view title);

// The columns of the .BIN written for the picture.
int bin_columns(const Picture& picture);

}  // namespace darerod
