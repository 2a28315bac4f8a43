// Frames of an animation like the menu's: a drawn picture on which smoke puffs rise, a mouth
// moves, an ember glows and a tag flickers, about a dozen changed cells a frame. Shared by the
// end-to-end driver and the benchmarks, so that every renderer draws the very same frames.
#pragma once

#include "console/console.hpp"

namespace darerod {

constexpr int kAnimationCursorX = 1;  // where the cursor stands in every frame
constexpr int kAnimationCursorY = 25;

// Frame n (0 is the first) of the animation, whole.
void animation_frame(int n, CellGrid& cells);

}  // namespace darerod
