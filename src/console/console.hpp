// The console: the 80 x 25 cell grid, cursor, attribute and random seed of the program,
// and the operations over it. Everything that is shown goes through here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "console/device.hpp"
#include "console/text.hpp"

namespace darerod {

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;
constexpr int kScreenCells = kScreenColumns * kScreenRows;

struct Cell {
    std::uint8_t ch = 32;   // code page 437 glyph
    std::uint8_t attr = 7;  // bits 0-3 foreground, 4-6 background, 7 blink
    friend constexpr bool operator==(Cell, Cell) = default;
};

using CellGrid = std::array<Cell, kScreenCells>;  // row by row, (y - 1) * 80 + (x - 1)

// A set of rows, bit y - 1 for row y.
using RowMask = std::uint32_t;
constexpr RowMask kAllRows = (RowMask{1} << kScreenRows) - 1;
constexpr RowMask row_bit(int y) {
    return RowMask{1} << (y - 1);
}
// The rows that cells first..last (linear indices within the grid) lie on.
constexpr RowMask rows_of_cells(int first, int last) {
    const int top = first / kScreenColumns, bottom = last / kScreenColumns;
    return ((RowMask{2} << bottom) - 1) & ~((RowMask{1} << top) - 1);
}

struct Console {
    CellGrid cells{};  // what the screen holds
    // The rows written since the console was last shown, so that a device compares only
    // those with what it shows: a frame of the menu's animation touches a few of 25.
    RowMask changed_rows = kAllRows;
    int cursor_x = 1;            // column, 1-80
    int cursor_y = 1;            // row, 1-25
    std::uint8_t attribute = 7;  // current attribute, light grey on black at start
    std::uint32_t seed = 0;      // random generator state, 0 at start, never reseeded
    Device* device = nullptr;    // where the grid is shown and keys come from
};

// The one console of the program.
Console& console();
// Gives the console its start state and the device it shows on.
void attach_console(Device& device);

inline int cell_index(int x, int y) {
    return (y - 1) * kScreenColumns + (x - 1);
}

// ---- Cursor and colours ----
void goto_xy(int x, int y);
int where_x();
int where_y();
void set_text_color(int color);
void set_text_background(int color);
void clear_screen();

// ---- Output ----
void put_char(std::uint8_t b);
void put_text(std::string_view bytes);
void put_text(const Text& text);

// ---- Keyboard, time, random numbers, date ----
std::uint8_t read_key();
bool key_pressed();
void delay_ms(int milliseconds);
int random_below(int n);
Date get_date();

// Keeps at most `keys` keys waiting, like a PC's keyboard buffer; 0 for no limit.
void limit_typeahead(int keys);

// Tells the device what the person has come to; nothing is shown.
void note_progress(Progress progress);

// Shows the console on its device now; the flush points call it.
void flush_console();

// ---- Program end ----
// Where in the code an operation was called from, for the run-time error report. (The
// builtins work alike in g++ and clang; std::source_location does not yet with clang 14.)
struct CodeLocation {
    const char* file;
    unsigned line;
    constexpr CodeLocation(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE())
        : file(f), line(l) {}
};

// Ends the program normally with status 0.
[[noreturn]] void end_program();
// The run-time error report: "Runtime error NNN at LOCATION." and a line end at the cursor,
// then the program ends with the number as its exit status.
[[noreturn]] void runtime_error(int number, CodeLocation where = {});

}  // namespace darerod
