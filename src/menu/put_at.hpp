// One glyph at a cell, through the cursor and the current attribute, as every write of the
// menu screen goes.
#pragma once

#include <cstdint>

#include "console/console.hpp"

namespace darerod {

inline void put_at(int x, int y, std::uint8_t glyph) {
    goto_xy(x, y);
    put_char(glyph);
}

}  // namespace darerod
