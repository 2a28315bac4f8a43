// The menu's state: one record for the whole run, shared by the menu loop, the face and the
// smoke and ember animation. (The forms' Esc flag lives beside the application record.)
#pragma once

#include <cstdint>

namespace darerod {

// The menu entries; entries 1-3 are also the kinds of application.
enum MenuItem : std::int16_t {
    kMenuArtist = 1,
    kMenuCoder = 2,
    kMenuCourier = 3,
    kMenuExit = 4,
};

// Where the face looks: 0-3 at entry 1-4, or puzzled after any other key.
enum Gaze : std::uint8_t {
    kGazeEntry1 = 0,
    kGazeEntry2 = 1,
    kGazeEntry3 = 2,
    kGazeEntry4 = 3,
    kGazePuzzled = 4,
};

struct SmokePuff {
    std::int16_t x;  // column 42-49, 0 for a free slot
    std::int16_t y;  // row 9-16, 0 for a free slot
};

struct Ember {
    std::int16_t x;  // column 39-45, 0 when there is none
    std::int16_t y;  // row 18-21, 0 when there is none
};

constexpr int kPuffSlots = 5;

struct MenuState {
    std::uint8_t selected_item;  // highlighted MenuItem, 1-4
    std::uint8_t gaze;           // Gaze, 0-4
    std::int16_t left_pupil_x;   // pupil cells, set by place_pupils
    std::int16_t left_pupil_y;
    std::int16_t right_pupil_x;
    std::int16_t right_pupil_y;
    std::uint8_t last_key;        // last key byte read on the menu; kept through idle frames
    SmokePuff puffs[kPuffSlots];  // smoke slots
    Ember ember;                  // the falling spark of ash
    std::uint8_t mouth_counter;   // mouth shape, 0-104
    std::int16_t tag_counter;     // author tag flicker, 0-102
};

// The one menu state of the program.
MenuState& menu_state();

}  // namespace darerod
