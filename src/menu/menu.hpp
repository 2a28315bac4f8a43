// The menu screen: the program's entry and main loop, the face's reactions, the smoke and
// ember animation and the closing sequence. All of it works on the one MenuState.
#pragma once

#include <cstdint>

#include "menu/menu_state.hpp"

namespace darerod {

// ---- The loop ----
[[noreturn]] void run_program();
void reset_menu_state();
void draw_menu_screen();
void draw_menu_item(std::int16_t item, int x, int y, int foreground, int background);
void menu_frame();

// ---- The face ----
void place_pupils(std::uint8_t gaze);
// The author tag step that starts every frame.
void step_author_tag();
// The face's reaction to the key just read (selection and gaze already updated).
void react_to_key();

// ---- Smoke, ember, closing ----
void animate_smoke_and_ember();
void play_exit_sequence();

}  // namespace darerod
