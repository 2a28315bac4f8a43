// The menu screen: the program's entry and main loop, the face's reactions, the smoke and
// ember animation and the closing sequence. All of it works on the one MenuState.
#pragma once

#include <cstdint>

#include "menu/menu_state.hpp"

namespace darerod {

// The mouth, which the face's reactions and the smoking both draw: brown, on row 17, its
// corner at column 29 and its lips from column 30 (the drawing mouth's four half blocks).
constexpr int kMouthBrown = 6;
constexpr int kMouthRow = 17;
constexpr int kMouthCornerColumn = 29;
constexpr int kMouthLipsColumn = 30;
constexpr char kDrawingMouth[] = "\xDC\xDC\xDC\xDC";     // ▄▄▄▄
constexpr char kClosedMouth[] = "\xDB\xDB\xDB\xDB\xDB";  // █████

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
