// The benchmark animation: a fixed picture and the moving parts drawn over it, each a pure
// function of the frame number.
#include "support/animation_frames.hpp"

#include <string_view>

#include "support/menu_run.hpp"

namespace darerod {
namespace {

// Six puffs spaced three frames apart fill one life of 18 frames, so they stay evenly spread;
// change these numbers and the spacing of 3 together.
constexpr int kPuffs = 6;
constexpr int kPuffLife = 18;  // frames from the cigarette's tip to the top of the smoke

// Coordinates count from 1; a cell off the screen is dropped, so callers need no clipping.
void put(CellGrid& cells, int x, int y, std::uint8_t ch, std::uint8_t attr) {
    if (x < 1 || x > kScreenColumns || y < 1 || y > kScreenRows) return;
    cells[static_cast<std::size_t>(cell_index(x, y))] = Cell{ch, attr};
}

void text(CellGrid& cells, int x, int y, std::string_view s, std::uint8_t attr) {
    for (char c : s)
        put(cells, x++, y, static_cast<std::uint8_t>(c), attr);
}

// A double-lined frame, a face of shaded blocks, a title, four menu entries and a tag.
void draw_picture(CellGrid& cells) {
    cells.fill(Cell{32, 0x07});
    for (int x = 2; x <= 79; ++x) {
        put(cells, x, 1, 205, 0x0B);
        put(cells, x, 23, 205, 0x0B);
    }
    for (int y = 2; y <= 22; ++y) {
        put(cells, 1, y, 186, 0x0B);
        put(cells, 80, y, 186, 0x0B);
    }
    put(cells, 1, 1, 201, 0x0B);
    put(cells, 80, 1, 187, 0x0B);
    put(cells, 1, 23, 200, 0x0B);
    put(cells, 80, 23, 188, 0x0B);
    for (int y = 4; y <= 16; ++y) {
        for (int x = 28; x <= 52; ++x) {
            // Halving the horizontal distance makes an ellipse twice as wide as high in cells:
            // with d below 36 it spans columns 29 to 51 and rows 5 to 15, inside the loops'
            // bounds.
            const int d = (x - 40) * (x - 40) / 4 + (y - 10) * (y - 10);
            if (d < 36) put(cells, x, y, d < 16 ? 219 : d < 25 ? 178 : 177, d < 25 ? 0x06 : 0x0E);
        }
    }
    put(cells, 36, 8, 'O', 0x0F);
    put(cells, 44, 8, 'O', 0x0F);
    text(cells, 5, 3, "Z i N K", 0x0C);
    text(cells, 5, 18, "Apply (Artist)", 0x1F);
    text(cells, 5, 19, "Apply (Coder)", 0x07);
    text(cells, 5, 20, "Apply (Courier)", 0x07);
    text(cells, 5, 21, "Exit", 0x07);
    text(cells, 60, 24, "drawn by the crew", 0x08);
}

void draw_moving_parts(int n, CellGrid& cells) {
    for (int i = 0; i < kPuffs; ++i) {
        const int age = (n + i * 3) % kPuffLife;
        // At frame 0 puff 5 has age 15, which puts it at column 54 + 5 + 1 = 60, row 14 - 7 = 7.
        put(cells, 54 + age / 3 + i % 2, 14 - age / 2, age < 9 ? 177 : 176, age < 9 ? 0x07 : 0x08);
    }
    put(cells, 40, 12, (n / 4) % 2 ? 'o' : 196, 0x0C);
    put(cells, 53, 14, 15, n % 2 ? 0x8C : 0x0E);
    // One letter is redrawn for three frames, bright on odd steps: frame 10 is step 3, the "w" in
    // column 63. As 17 is odd, the next pass brightens the letters this one left dim.
    put(cells, 60 + (n / 3) % 17, 24, static_cast<std::uint8_t>("drawn by the crew"[(n / 3) % 17]),
        (n / 3) % 2 ? 0x0F : 0x08);
    put(cells, 36 + (n / 8) % 2, 8, 'O', 0x0F);
    // The column the eye has left gets the face's own block back.
    put(cells, 37 - (n / 8) % 2, 8, 219, 0x06);
}

}  // namespace

// The picture resets every cell, so it must come first. n may not be negative, since it indexes
// the tag's letters.
void animation_frame(int n, CellGrid& cells) {
    draw_picture(cells);
    draw_moving_parts(n, cells);
}

// Gives count + 1 frames, or fewer if the menu run made fewer shots. Any kind but "menu" gives the
// animation.
std::vector<BenchFrame> bench_frames(std::string_view kind, int count) {
    std::vector<BenchFrame> frames;
    if (kind == "menu") {
        constexpr int kMenuFrameMs = 125;
        MenuRun run;
        run_menu(run, static_cast<std::int64_t>(count + 1) * kMenuFrameMs);
        for (int n = 0; n <= count && n < static_cast<int>(run.shots.size()); ++n) {
            const FrameShot& shot = run.shots[static_cast<std::size_t>(n)];
            frames.push_back({shot.cells, shot.cursor_x, shot.cursor_y});
        }
        return frames;
    }
    for (int n = 0; n <= count; ++n) {
        frames.push_back({CellGrid{}, kAnimationCursorX, kAnimationCursorY});
        animation_frame(n, frames.back().cells);
    }
    return frames;
}

}  // namespace darerod
