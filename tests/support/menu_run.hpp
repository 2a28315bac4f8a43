// Runs the whole program on the virtual device and keeps, for every menu frame, the screen
// and the menu state at the frame's closing pause.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "console/virtual_device.hpp"
#include "menu/menu.hpp"

namespace darerod {

struct FrameShot {
    CellGrid cells;
    MenuState menu;
    int cursor_x, cursor_y;
};

struct MenuRun {
    VirtualDevice device;
    RunOutcome outcome;
    // shots[n - 1]: the last show before the n-th pause of the run (for a menu frame, the
    // frame's final state; pauses of the Enter key, the forms and the closing count too).
    std::vector<FrameShot> shots;

    Cell at(int pause_number, int x, int y) const {
        return shots[static_cast<std::size_t>(pause_number - 1)]
            .cells[static_cast<std::size_t>(cell_index(x, y))];
    }
    const MenuState& menu(int pause_number) const {
        return shots[static_cast<std::size_t>(pause_number - 1)].menu;
    }
};

// Runs run_program until it ends or the virtual clock passes `stop_at_ms`.
void run_menu(MenuRun& run, std::int64_t stop_at_ms);

// The cell of the final screen.
Cell final_cell(int x, int y);
// `count` characters of the final screen from (x, y) on.
std::string final_text(int x, int y, int count);

}  // namespace darerod
