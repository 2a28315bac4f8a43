// A real terminal emulator (libvterm) for tests: fed a program's output, it holds the cells
// (glyph, colours, blink) and cursor a terminal would show, to compare with a console grid.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "console/console.hpp"
#include "terminal/render.hpp"

namespace darerod::testing {

struct EmulatorCell {
    char32_t glyph = U' ';  // an erased cell shows as a space
    VTermColor fg{};
    VTermColor bg{};
    bool blink = false;
    bool bold = false;  // never wanted: bright colours are colours, not bold
};

class Emulator {
  public:
    // A raw code page 437 terminal shows the bytes 128-255 as their glyphs (a UTF-8 terminal
    // stands in for it here, fed the glyphs' Unicode); a UTF-8 terminal takes UTF-8.
    Emulator(int columns, int rows, GlyphMode input = GlyphMode::kUtf8);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void feed(std::string_view bytes);
    void resize(int columns, int rows);
    // Where the emulator's answers to queries go (a pty harness writes them back).
    void on_reply(std::function<void(std::string_view)> reply) { reply_ = std::move(reply); }

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    EmulatorCell cell(int x, int y) const;  // 1-based
    int cursor_x() const;                   // 1-based
    int cursor_y() const;
    int bells() const { return bells_; }
    // The glyphs of row y as UTF-8, up to last_column (0: the whole row), spaces kept.
    std::string row_text(int y, int last_column = 0) const;

  private:
    static void reply_callback(const char* bytes, std::size_t length, void* self);
    static int bell_callback(void* self);

    VTerm* vterm_;
    VTermScreen* screen_;
    VTermScreenCallbacks callbacks_{};
    int columns_;
    int rows_;
    GlyphMode input_;
    int bells_ = 0;
    std::function<void(std::string_view)> reply_;
};

// What a terminal must show for a console cell in the given output modes.
EmulatorCell expected_cell(Cell cell, const RenderOptions& options);

// Empty when the emulator's top left 80 x 25 cells and cursor show `cells` and (x, y); else
// the first differing row, expected and observed, and the first differing cell in detail.
std::string compare_screen(const Emulator& emulator, const CellGrid& cells, int cursor_x,
                           int cursor_y, const RenderOptions& options);

// Empty when every cell outside the top left 80 x 25 is a blank on black.
std::string check_black_beyond_screen(const Emulator& emulator);

std::string describe(const EmulatorCell& cell);
// The emulator's 25 rows of text, each ending with a line feed: what a failed wait shows.
std::string screen_text(const Emulator& emulator);
std::string utf8_of(char32_t code_point);

}  // namespace darerod::testing
