// The benchmark animation drawn by ncurses, for comparison only: the bytes ncurses writes for
// the very frames the terminal device draws. Not part of the program.
//   ncurses_replay KIND COUNT PAUSE   first frame, a key, COUNT frames PAUSE ms apart, a key
//                                     (KIND: animation or menu, as in bench_frames)
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include <clocale>
#include <cstdlib>
#include <vector>

#include "console/cp437.hpp"
#include "support/animation_frames.hpp"

namespace {

using darerod::CellGrid;

// DOS colour number -> curses colour number (curses counts red, green, blue from the lowest bit).
constexpr short kCursesColor[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

short pair_of(std::uint8_t attr) {
    return static_cast<short>(1 + (attr & 0x7F));
}

void make_pairs() {
    for (int attr = 0; attr < 128; ++attr) {
        const int fg = attr & 15;
        const int bg = (attr >> 4) & 7;
        init_pair(pair_of(static_cast<std::uint8_t>(attr)),
                  static_cast<short>(kCursesColor[fg & 7] + (fg & 8)), kCursesColor[bg]);
    }
}

void draw(const darerod::BenchFrame& frame) {
    const CellGrid& cells = frame.cells;
    for (int y = 1; y <= darerod::kScreenRows; ++y) {
        for (int x = 1; x <= darerod::kScreenColumns; ++x) {
            const darerod::Cell c = cells[static_cast<std::size_t>(darerod::cell_index(x, y))];
            char32_t glyph = 0;
            darerod::decode_utf8(darerod::cp437_glyph(c.ch), glyph);
            const wchar_t text[2] = {static_cast<wchar_t>(glyph), 0};
            cchar_t cell;
            setcchar(&cell, text, (c.attr & 0x80) ? A_BLINK : A_NORMAL, pair_of(c.attr), nullptr);
            mvadd_wch(y - 1, x - 1, &cell);
        }
    }
    move(frame.cursor_y - 1, frame.cursor_x - 1);
    refresh();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::vector<darerod::BenchFrame> frames =
        darerod::bench_frames(argv[1], std::atoi(argv[2]));
    const int pause_ms = std::atoi(argv[3]);
    std::setlocale(LC_ALL, "");
    initscr();
    raw();
    noecho();
    start_color();
    make_pairs();
    draw(frames.front());
    getch();
    for (std::size_t n = 1; n < frames.size(); ++n) {
        draw(frames[n]);
        napms(pause_ms);
    }
    getch();
    endwin();
    return 0;
}
