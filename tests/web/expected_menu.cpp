// Prints the menu as darerod shows it at start on the virtual device, cell by cell, and which
// cells stay as they are while nobody presses a key: what a picture of the page must show.
//   web_expected_menu
// Writes JSON: {"cells": [[glyph, attribute, fixed], ...]}, 2000 cells row by row, the glyph
// and attribute as code page 437 byte and attribute byte of the first menu frame; fixed is 1
// for a cell that keeps them through every frame of kWatchMs and never has the cursor or a
// blinking attribute (the smoke, the ember, the mouth and the author tag change; their cells
// are 0).
#include <cstdio>

#include "support/menu_run.hpp"

namespace {

constexpr std::int64_t kWatchMs = 600'000;  // virtual time watched: ten minutes of frames
constexpr std::uint8_t kBlink = 0x80;       // the attribute's blink bit

}  // namespace

int main() {
    darerod::MenuRun run;
    darerod::run_menu(run, kWatchMs);
    if (run.shots.empty() || run.outcome.ended) {
        std::fputs("web_expected_menu: the menu did not run\n", stderr);
        return 1;
    }
    const darerod::FrameShot& first = run.shots.front();
    bool fixed[darerod::kScreenCells];
    for (std::size_t i = 0; i < darerod::kScreenCells; ++i)
        fixed[i] = (first.cells[i].attr & kBlink) == 0;
    for (const darerod::FrameShot& shot : run.shots) {
        for (std::size_t i = 0; i < darerod::kScreenCells; ++i)
            if (!(shot.cells[i] == first.cells[i])) fixed[i] = false;
        fixed[static_cast<std::size_t>(darerod::cell_index(shot.cursor_x, shot.cursor_y))] = false;
    }
    std::printf("{\"cells\": [");
    for (std::size_t i = 0; i < darerod::kScreenCells; ++i)
        std::printf("%s\n[%d, %d, %d]", i == 0 ? "" : ",", first.cells[i].ch, first.cells[i].attr,
                    fixed[i] ? 1 : 0);
    std::printf("]}\n");
    return 0;
}
