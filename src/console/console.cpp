// The console operations: every semantic of the screen, cursor, keys, pauses and the
// random generator lives here, the same whichever device the console is shown on.
#include "console/console.hpp"

#include <cstdio>
#include <cstdlib>

#include "console/keys.hpp"

namespace darerod {
namespace {

// Laid out by the compiler in the program's data, never built at start.
constinit Console g_console;

constexpr int kBreakExitStatus = 255;

Device& device() {
    return *g_console.device;
}

void scroll_up() {
    CellGrid& cells = g_console.cells;
    g_console.changed_rows = kAllRows;
    for (int i = 0; i < kScreenCells - kScreenColumns; ++i)
        cells[static_cast<std::size_t>(i)] = cells[static_cast<std::size_t>(i + kScreenColumns)];
    for (int i = kScreenCells - kScreenColumns; i < kScreenCells; ++i)
        cells[static_cast<std::size_t>(i)] = Cell{32, g_console.attribute};
}

void line_feed() {
    if (g_console.cursor_y < kScreenRows)
        ++g_console.cursor_y;
    else
        scroll_up();
}

// put_char without the Ctrl-Break check, for the texts that end the program.
[[gnu::hot]] void put_char_unchecked(std::uint8_t b) {
    switch (b) {
        case kBellByte:
            device().ring_bell();
            return;
        case kBackspaceByte:
            if (g_console.cursor_x > 1) --g_console.cursor_x;
            return;
        case kLineFeedByte:
            line_feed();
            return;
        case kCarriageReturnByte:
            g_console.cursor_x = 1;
            return;
        default:
            break;
    }
    g_console.cells[static_cast<std::size_t>(cell_index(g_console.cursor_x, g_console.cursor_y))] =
        Cell{b, g_console.attribute};
    g_console.changed_rows |= row_bit(g_console.cursor_y);
    if (++g_console.cursor_x > kScreenColumns) {
        g_console.cursor_x = 1;
        line_feed();
    }
}

void put_text_unchecked(std::string_view bytes) {
    for (char c : bytes)
        put_char_unchecked(static_cast<std::uint8_t>(c));
}

// Ctrl-Break: "^C" and a line end at the cursor, then exit status 255.
void check_break() {
    if (!device().break_requested()) return;
    put_text_unchecked("^C\r\n");
    flush_console();
    device().end_program(Ending::kBreak, kBreakExitStatus);
}

}  // namespace

Console& console() {
    return g_console;
}

void attach_console(Device& dev) {
    g_console = Console{};
    g_console.device = &dev;
}

[[gnu::hot]] void goto_xy(int x, int y) {
    if (x < 1 || x > kScreenColumns || y < 1 || y > kScreenRows) return;
    g_console.cursor_x = x;
    g_console.cursor_y = y;
}

int where_x() {
    return g_console.cursor_x;
}
int where_y() {
    return g_console.cursor_y;
}

[[gnu::hot]] void set_text_color(int color) {
    g_console.attribute = static_cast<std::uint8_t>((g_console.attribute & 0x70) | (color & 0x0F));
}

[[gnu::hot]] void set_text_background(int color) {
    g_console.attribute =
        static_cast<std::uint8_t>((g_console.attribute & 0x8F) | ((color & 7) << 4));
}

void clear_screen() {
    g_console.cells.fill(Cell{32, g_console.attribute});
    g_console.changed_rows = kAllRows;
    g_console.cursor_x = 1;
    g_console.cursor_y = 1;
}

[[gnu::hot]] void put_char(std::uint8_t b) {
    check_break();
    put_char_unchecked(b);
}

[[gnu::hot]] void put_text(std::string_view bytes) {
    for (char c : bytes)
        put_char(static_cast<std::uint8_t>(c));
}

[[gnu::hot]] void put_text(const Text& text) {
    put_text(text.view());
}

std::uint8_t read_key() {
    check_break();
    flush_console();
    std::uint8_t key = device().take_key();
    check_break();
    return key;
}

[[gnu::hot]] bool key_pressed() {
    check_break();
    flush_console();
    return device().key_waiting();
}

[[gnu::hot]] void delay_ms(int milliseconds) {
    flush_console();
    device().pause(milliseconds);
}

[[gnu::hot]] int random_below(int n) {
    g_console.seed = g_console.seed * 134775813u + 1u;
    if (n <= 0) return 0;
    return static_cast<int>((g_console.seed >> 16) % static_cast<std::uint32_t>(n));
}

void limit_typeahead(int keys) {
    device().limit_typeahead(keys);
}

Date get_date() {
    return device().today();
}

void note_progress(Progress progress) {
    device().note_progress(progress);
}

void flush_console() {
    device().show(g_console);
    g_console.changed_rows = 0;
}

void end_program() {
    flush_console();
    device().end_program(Ending::kNormal, 0);
    std::abort();  // a device's end_program never returns
}

void runtime_error(int number, CodeLocation where) {
    std::string_view file = where.file;
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    char line[96];
    std::snprintf(line, sizeof line, "Runtime error %03d at %.*s:%u.\r\n", number % 1000,
                  static_cast<int>(file.size()), file.data(), static_cast<unsigned>(where.line));
    put_text_unchecked(line);
    flush_console();
    device().end_program(Ending::kRuntimeError, number);
    std::abort();
}

}  // namespace darerod
