// The yardsticks for the screen writer's bytes, for the benchmark only: the cheapest byte
// string that takes a terminal from one screen to the next (an exact search, slow), and a
// careful layered whole paint (an upper bound on the cheapest first paint).
#pragma once

#include <optional>
#include <string>

#include "terminal/render.hpp"

namespace darerod::oracle {

// Frames with more changed cells than this are not searched.
constexpr int kMostSearchedCells = 16;

// The cheapest bytes that bring a terminal showing `view` to `cells` with the cursor at
// (cursor_x, cursor_y), over every sequence of: cursor moves (CUP with parameters left out,
// CUU, CUD, CUF, CUB, CHA, CR, LF and BS where line feeds are allowed, RI where the options
// allow it), SGR changing only what differs, glyphs, ECH (unless blanks must be written) and
// REP (where the options allow it), writing each cell only with what it must end with.
// Updates `view`; nothing when the frame changes too many cells.
std::optional<std::string> cheapest_frame(TerminalView& view, const CellGrid& cells, int cursor_x,
                                          int cursor_y, const RenderOptions& options);

// A whole paint after the clear, by layers: an erase in the commonest blank colours on black,
// then one pass per attribute, commonest first, each row's cells joined by writing over the
// cells between where that is cheaper (cells of a later pass may be written over), the row
// order and every join chosen by dynamic programming. Updates `view` (which must be unknown).
std::string layered_paint(TerminalView& view, const CellGrid& cells, int cursor_x, int cursor_y,
                          const RenderOptions& options);

}  // namespace darerod::oracle
