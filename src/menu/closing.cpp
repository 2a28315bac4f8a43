// The closing sequence: a grey line wipes the menu from top to bottom, then the closing
// picture rises from the bottom of the screen to the top, where it stays.
#include "console/console.hpp"
#include "console/screen_image.hpp"
#include "images/images.hpp"
#include "menu/menu.hpp"

namespace darerod {
namespace {

constexpr int kWipeRows = 24;
constexpr int kWipeStepMs = 50;
constexpr int kRiseStepMs = 75;
constexpr int kLineGrey = 8;
constexpr std::uint8_t kLineGlyph = 196;  // ─

void draw_line(int row) {
    goto_xy(1, row);
    for (int x = 1; x <= kScreenColumns; ++x)
        put_char(kLineGlyph);
}

}  // namespace

void play_exit_sequence() {
    for (int i = 1; i <= kWipeRows; ++i) {
        set_text_color(0);
        if (i > 1) draw_line(i - 1);  // black over the last grey line
        set_text_color(kLineGrey);
        draw_line(i);
        delay_ms(kWipeStepMs);
    }
    for (int row = kWipeRows; row >= 1; --row) {
        clear_screen();
        decode_screen_image(kClosingImage, (row - 1) * kScreenColumns);
        delay_ms(kRiseStepMs);
    }
    goto_xy(1, 24);
}

}  // namespace darerod
