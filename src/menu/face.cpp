// The face's reactions: pupils that follow the highlighted entry, the corner of the mouth,
// and the two authors' tags taking turns beside the logo.
#include "console/console.hpp"
#include "menu/menu.hpp"
#include "menu/put_at.hpp"

namespace darerod {
namespace {

struct PupilPlace {
    std::int16_t left_x, left_y;
    std::int16_t right_x, right_y;
    std::uint8_t left_glyph, right_glyph;
};

constexpr std::uint8_t kUpper = 223;  // ▀: the lower half of the cell stays black
constexpr std::uint8_t kLower = 220;  // ▄: the upper half stays black
constexpr std::uint8_t kFull = 219;   // █

// clang-format off
constexpr PupilPlace kPupilPlaces[] = {
    /* gaze  left      right     glyphs          */
    /* 0 */ {32, 10,   38, 10,   kUpper, kUpper},
    /* 1 */ {32, 11,   38, 11,   kLower, kLower},
    /* 2 */ {32, 11,   38, 11,   kUpper, kUpper},
    /* 3 */ {32, 12,   38, 12,   kLower, kLower},
    /* 4 */ {30,  9,   37, 10,   kUpper, kLower},
};
// clang-format on

constexpr int kEyeWhite = 15;
constexpr int kTagX = 44, kTagY = 4;
constexpr int kTagForeground = 0, kTagBackground = 4;
constexpr std::int16_t kTagStep = 2;
constexpr std::int16_t kFirstTagAbove = 50, kFirstTagBelow = 53;
constexpr std::int16_t kTagCycleEnd = 100;
constexpr char kFirstAuthorTag[] = "\xEAk";   // Ωk
constexpr char kSecondAuthorTag[] = "\x9Dk";  // ¥k

void write_tag(const char* tag) {
    goto_xy(kTagX, kTagY);
    set_text_color(kTagForeground);
    set_text_background(kTagBackground);
    put_text(tag);
}

void draw_mouth_corner(std::uint8_t gaze, bool enter) {
    set_text_color(kMouthBrown);
    if (gaze == kGazePuzzled) {
        put_at(kMouthCornerColumn, kMouthRow, kUpper);
    } else if (enter) {
        put_at(kMouthCornerColumn, kMouthRow, kFull);
        put_at(kMouthCornerColumn - 1, kMouthRow - 1, kLower);
        put_at(kMouthCornerColumn, kMouthRow - 1, kUpper);
        goto_xy(kMouthLipsColumn, kMouthRow);
        put_text(kDrawingMouth);
    } else {
        put_at(kMouthCornerColumn, kMouthRow, kFull);
    }
}

}  // namespace

void place_pupils(std::uint8_t gaze) {
    if (gaze > kGazePuzzled) return;
    const PupilPlace& p = kPupilPlaces[gaze];
    MenuState& m = menu_state();
    m.left_pupil_x = p.left_x;
    m.left_pupil_y = p.left_y;
    m.right_pupil_x = p.right_x;
    m.right_pupil_y = p.right_y;
}

void react_to_key() {
    MenuState& m = menu_state();
    set_text_color(kEyeWhite);
    put_at(m.left_pupil_x, m.left_pupil_y, kFull);
    put_at(m.right_pupil_x, m.right_pupil_y, kFull);
    place_pupils(m.gaze);
    set_text_color(kEyeWhite);
    const PupilPlace& p = kPupilPlaces[m.gaze];
    put_at(m.left_pupil_x, m.left_pupil_y, p.left_glyph);
    put_at(m.right_pupil_x, m.right_pupil_y, p.right_glyph);
    draw_mouth_corner(m.gaze, m.last_key == 13);
}

[[gnu::hot]] void step_author_tag() {
    MenuState& m = menu_state();
    m.tag_counter = static_cast<std::int16_t>(m.tag_counter + kTagStep);
    if (m.tag_counter > kFirstTagAbove && m.tag_counter < kFirstTagBelow) {
        write_tag(kFirstAuthorTag);
    } else if (m.tag_counter > kTagCycleEnd) {
        m.tag_counter = 0;
        write_tag(kSecondAuthorTag);
    }
}

}  // namespace darerod
