// The screen writer as it stood before frames were ordered by pen, for the benchmark's timing.
#pragma once

#include "terminal/render.hpp"

namespace darerod::baseline {

void render_frame(TerminalView& view, const CellGrid& cells, int cursor_x, int cursor_y,
                  const RenderOptions& options, OutputBuffer& out);

}  // namespace darerod::baseline
