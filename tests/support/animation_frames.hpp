// Frames for the benchmarks: an animation like the menu's (a drawn picture on which smoke
// puffs rise, a mouth moves, an ember glows and a tag flickers, about a dozen changed cells a
// frame) and the menu's own. Shared by the driver and the ncurses replay, so that every
// renderer draws the very same frames.
#pragma once

#include <string_view>
#include <vector>

#include "console/console.hpp"

namespace darerod {

struct BenchFrame {
    CellGrid cells;
    int cursor_x;  // 1-80
    int cursor_y;  // 1-25
};

constexpr int kAnimationCursorX = 1;  // where the cursor stands in every frame
constexpr int kAnimationCursorY = 25;

// Frame n (0 is the first) of the menu-like animation, whole.
void animation_frame(int n, CellGrid& cells);

// Frames 0 to `count` of "animation" (the one above) or "menu" (the program's menu as it
// stands at each frame's closing pause, run on the virtual device with no key pressed).
std::vector<BenchFrame> bench_frames(std::string_view kind, int count);

}  // namespace darerod
