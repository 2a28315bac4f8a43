// The whole-program runner for tests.
#include "support/menu_run.hpp"

#include <string>

namespace darerod {

void run_menu(MenuRun& run, std::int64_t stop_at_ms) {
    run.device.stop_at(stop_at_ms);
    run.device.on_show([&run](const Console& con) {
        const std::size_t pauses = run.device.pauses().size();
        FrameShot shot{con.cells, menu_state(), con.cursor_x, con.cursor_y};
        if (run.shots.size() == pauses)
            run.shots.push_back(shot);
        else
            run.shots[pauses] = shot;
    });
    run.outcome = run_on(run.device, [] { run_program(); });
    // The show at the very end (no pause after it) stays as one more shot; drop it when the
    // run was stopped so that shots line up with pauses.
    if (run.shots.size() > run.device.pauses().size()) run.shots.resize(run.device.pauses().size());
}

Cell final_cell(int x, int y) {
    return console().cells[static_cast<std::size_t>(cell_index(x, y))];
}

std::string final_text(int x, int y, int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += static_cast<char>(final_cell(x + i, y).ch);
    return s;
}

}  // namespace darerod
