// The menu loop: the program's entry, the menu picture with its four entries, and one frame
// of keys and animation at a time.
#include "console/console.hpp"
#include "console/keys.hpp"
#include "console/screen_image.hpp"
#include "forms/forms.hpp"
#include "images/images.hpp"
#include "menu/menu.hpp"
#include "menu/put_at.hpp"
#include "report/application_file.hpp"

namespace darerod {
namespace {

MenuState g_menu_state;

constexpr std::uint8_t kStartKey = 'X';

constexpr int kEntryColumn = 53;
constexpr int kPlainForeground = 7;
constexpr int kPlainBackground = 0;
constexpr int kHighlightForeground = 0;
constexpr int kHighlightBackground = 4;
constexpr int kEnterPauseMs = 500;
// The menu takes one key a frame: keys held down must not pile up behind it. Fields and the
// essay take every key as it comes, so a paste into a field arrives whole.
constexpr int kMenuTypeahead = 15;

constexpr std::uint8_t kPupilUpper = 223;  // ▀
constexpr std::uint8_t kPupilLower = 220;  // ▄

// clang-format off
constexpr const char* kEntryLabels[] = {
    /* 1 */ " Apply (Artist)  ",
    /* 2 */ " Apply (Coder)   ",
    /* 3 */ " Apply (Courier) ",
    /* 4 */ " EXiT DaRErod    ",
};
// clang-format on

int entry_row(int item) {
    return 2 * item + 9;
}

void draw_entry(int item, bool highlighted) {
    draw_menu_item(static_cast<std::int16_t>(item), kEntryColumn, entry_row(item),
                   highlighted ? kHighlightForeground : kPlainForeground,
                   highlighted ? kHighlightBackground : kPlainBackground);
}

// The fresh menu after a form: picture, pupils for the chosen entry, its highlight.
void redraw_menu() {
    MenuState& m = g_menu_state;
    clear_screen();
    draw_menu_screen();
    place_pupils(m.gaze);
    set_text_color(15);
    const std::uint8_t glyph = (m.gaze == 0 || m.gaze == 2) ? kPupilUpper : kPupilLower;
    put_at(m.left_pupil_x, m.left_pupil_y, glyph);
    put_at(m.right_pupil_x, m.right_pupil_y, glyph);
    draw_entry(m.selected_item, true);
}

// Enter on an application entry: the form, then the essay and the file unless it was left.
void apply(std::uint8_t item) {
    MenuState& m = g_menu_state;
    const auto kind = static_cast<ApplicationKind>(item);
    limit_typeahead(0);
    note_progress(Progress::kApplying);
    run_application_form(kind);
    if (!form_state().abort_flag) {
        ask_essay_and_initials();
        write_application_file(kind);
    } else {
        note_progress(Progress::kAbandoned);
    }
    m.last_key = kKeySpace;
    redraw_menu();
    limit_typeahead(kMenuTypeahead);
}

bool menu_ends() {
    const MenuState& m = g_menu_state;
    return m.last_key == kKeyEsc || (m.selected_item == kMenuExit && m.last_key == kKeyEnter);
}

// Up, Down and Enter move the highlight (Enter in place) and turn the eyes to it.
void move_selection(std::uint8_t key) {
    MenuState& m = g_menu_state;
    draw_entry(m.selected_item, false);
    if (key == kScanUp && m.selected_item > kMenuArtist) --m.selected_item;
    if (key == kScanDown && m.selected_item < kMenuExit) ++m.selected_item;
    m.gaze = static_cast<std::uint8_t>(m.selected_item - 1);
    draw_entry(m.selected_item, true);
}

}  // namespace

[[gnu::hot]] MenuState& menu_state() {
    return g_menu_state;
}

void reset_menu_state() {
    g_menu_state = MenuState{};
    g_menu_state.selected_item = kMenuArtist;
    g_menu_state.gaze = kGazeEntry1;
    // Written only when set: the flag shares no page with the menu's records, and a store of
    // what it already holds would make its page one more of the caller's own.
    if (form_state().abort_flag) form_state().abort_flag = false;
    g_menu_state.last_key = kStartKey;
}

void draw_menu_item(std::int16_t item, int x, int y, int foreground, int background) {
    goto_xy(x, y);
    set_text_color(foreground);
    set_text_background(background);
    if (item >= kMenuArtist && item <= kMenuExit) put_text(kEntryLabels[item - 1]);
    set_text_background(0);
    set_text_color(0);
}

void draw_menu_screen() {
    clear_screen();
    decode_screen_image(kMenuImage, 0);
    for (int item = kMenuArtist; item <= kMenuExit; ++item)
        draw_entry(item, false);
}

[[gnu::hot]] void menu_frame() {
    MenuState& m = g_menu_state;
    step_author_tag();
    set_text_background(0);
    if (key_pressed()) {
        m.last_key = read_key();
        if (m.last_key == 0) m.last_key = read_key();
        if (m.last_key == kKeyEnter || m.last_key == kScanUp || m.last_key == kScanDown)
            move_selection(m.last_key);
        else
            m.gaze = kGazePuzzled;
        react_to_key();
    }
    if (m.last_key != kKeyEnter) animate_smoke_and_ember();
}

[[gnu::hot]] void run_program() {
    MenuState& m = g_menu_state;
    reset_menu_state();
    clear_screen();
    set_text_color(0);
    set_text_background(0);
    draw_menu_screen();
    place_pupils(m.gaze);
    set_text_color(15);
    put_at(m.left_pupil_x, m.left_pupil_y, kPupilUpper);
    put_at(m.right_pupil_x, m.right_pupil_y, kPupilUpper);
    draw_entry(kMenuArtist, true);
    limit_typeahead(kMenuTypeahead);
    do {
        menu_frame();
        if (m.last_key == kKeyEnter) {
            delay_ms(kEnterPauseMs);
            if (m.selected_item != kMenuExit) apply(m.selected_item);
        }
    } while (!menu_ends());
    note_progress(Progress::kLeaving);
    play_exit_sequence();
    end_program();
}

}  // namespace darerod
