// The end-to-end driver: scripted console actions on the real terminal device, for the pty
// tests and benchmarks. After drawing it writes the console's grid to $DAREROD_GRID_FILE and
// logs every key byte it reads to $DAREROD_KEY_LOG, so that a test knows what to expect.
//   console_driver SCRIPT [COUNT [PAUSE]]   scripts: keys glyphs scroll frames crash segv
//       pause, animation and menu (COUNT frames of the benchmark frames, PAUSE ms apart)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "console/console.hpp"
#include "support/animation_frames.hpp"
#include "terminal/tty.hpp"

namespace darerod {
namespace {

std::string_view g_script;  // argv[1]
int g_count = 0;            // argv[2], when given
int g_pause_ms = 125;       // argv[3], when given
std::uint32_t g_dumps = 0;  // grids written so far

void write_file(const char* path, const void* bytes, std::size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = write(fd, bytes, size);
    close(fd);
}

// "DRG1", the dump's number, the cursor, then the 2000 cells (glyph, attribute).
void dump_grid() {
    const char* path = std::getenv("DAREROD_GRID_FILE");
    if (!path) return;
    std::uint8_t bytes[4 + 4 + 2 + 2 * kScreenCells];
    std::memcpy(bytes, "DRG1", 4);
    ++g_dumps;
    std::memcpy(bytes + 4, &g_dumps, 4);
    bytes[8] = static_cast<std::uint8_t>(where_x());
    bytes[9] = static_cast<std::uint8_t>(where_y());
    for (int i = 0; i < kScreenCells; ++i) {
        bytes[10 + 2 * i] = console().cells[static_cast<std::size_t>(i)].ch;
        bytes[11 + 2 * i] = console().cells[static_cast<std::size_t>(i)].attr;
    }
    char temporary[4096];
    std::snprintf(temporary, sizeof temporary, "%s.new", path);
    write_file(temporary, bytes, sizeof bytes);
    std::rename(temporary, path);  // a reader sees a whole dump or the one before
}

void log_key(std::uint8_t key) {
    static int fd = -1;
    if (fd < 0) {
        const char* path = std::getenv("DAREROD_KEY_LOG");
        if (!path) return;
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    [[maybe_unused]] const ssize_t written = write(fd, &key, 1);
}

// Every key read is logged and echoed as its number; the grid is dumped before each wait.
[[noreturn]] void key_loop() {
    for (;;) {
        dump_grid();
        const std::uint8_t key = read_key();
        log_key(key);
        char text[8];
        std::snprintf(text, sizeof text, "%3d ", key);
        put_text(text);
    }
}

void set_cell(int i, std::uint8_t ch, std::uint8_t attr) {
    console().cells[static_cast<std::size_t>(i)] = Cell{ch, attr};
    console().changed_rows |= rows_of_cells(i, i);
}

// Every glyph in light grey, every attribute (all colour pairs, blink or not) on a letter,
// then a mixture of both over the rest of the screen.
void draw_glyphs() {
    for (int i = 0; i < 256; ++i)
        set_cell(i, static_cast<std::uint8_t>(i), 0x07);
    for (int i = 256; i < 512; ++i)
        set_cell(i, static_cast<std::uint8_t>('A' + i % 26), static_cast<std::uint8_t>(i - 256));
    for (int i = 512; i < kScreenCells; ++i)
        set_cell(i, static_cast<std::uint8_t>((i * 7 + 3) % 256),
                 static_cast<std::uint8_t>((i * 13 + 5) % 256));
    goto_xy(17, 9);
}

// Lines that scroll the screen, lines of exactly 80 columns, a bell, and writes at the last
// cell: one through put_char (the console scrolls), one straight into the grid.
void draw_scrolling() {
    char line[96];
    for (int n = 1; n <= 40; ++n) {
        set_text_color(n % 16);
        set_text_background(n % 8);
        if (n % 5 == 0) {
            std::memset(line, 'a' + n % 26, 80);
            line[80] = 0;
            put_text(line);  // the cursor wraps by itself
        } else {
            std::snprintf(line, sizeof line, "line %d of the scrolling test\r\n", n);
            put_text(line);
        }
        if (n % 7 == 0) delay_ms(1);  // some of it shown while it scrolls
    }
    put_char(7);
    goto_xy(80, 25);
    set_text_color(14);
    put_char('Z');
    delay_ms(1);
    set_cell(kScreenCells - 1, '#', 0x1E);
}

// Many small frames of random changes, with a clear to another colour in the middle.
void draw_frames() {
    for (int frame = 0; frame < 120; ++frame) {
        if (frame == 60) {
            set_text_background(1);
            clear_screen();
        }
        for (int change = 0; change < 15; ++change) {
            goto_xy(1 + random_below(80), 1 + random_below(25));
            set_text_color(random_below(16));
            set_text_background(random_below(8));
            put_char(static_cast<std::uint8_t>(32 + random_below(224)));
        }
        if (frame % 9 == 0) {
            set_text_background(0);
            goto_xy(1 + random_below(60), 1 + random_below(25));
            put_text("                    ");  // a run of blanks
        }
        delay_ms(1);
    }
}

// The benchmark frames, made before the terminal device starts (the menu's are made on the
// virtual device): the first frame, a key, the others g_pause_ms apart, a key, the end.
std::vector<BenchFrame> g_frames;

void show_frame(const BenchFrame& frame) {
    console().cells = frame.cells;
    goto_xy(frame.cursor_x, frame.cursor_y);
}

void play_frames() {
    show_frame(g_frames.front());
    read_key();  // the first paint goes out; the harness counts it
    for (std::size_t n = 1; n < g_frames.size(); ++n) {
        show_frame(g_frames[n]);
        delay_ms(g_pause_ms);
    }
    read_key();
    end_program();
}

void run_script() {
    if (g_script == "glyphs") draw_glyphs();
    if (g_script == "scroll") draw_scrolling();
    if (g_script == "frames") draw_frames();
    if (g_script == "crash" || g_script == "segv") {
        draw_glyphs();
        dump_grid();
        read_key();
        if (g_script == "crash") std::abort();
        // A page that may not be touched: a true fault, which no sanitizer takes for its own.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
    if (g_script == "pause") {
        for (;;)
            delay_ms(100);
    }
    if (g_script == "animation" || g_script == "menu") play_frames();
    key_loop();
}

}  // namespace
}  // namespace darerod

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_driver SCRIPT [COUNT [PAUSE]]\n");
        return 2;
    }
    darerod::g_script = argv[1];
    if (argc > 2) darerod::g_count = std::atoi(argv[2]);
    if (argc > 3) darerod::g_pause_ms = std::atoi(argv[3]);
    if (darerod::g_script == "animation" || darerod::g_script == "menu")
        darerod::g_frames = darerod::bench_frames(darerod::g_script, darerod::g_count);
    return darerod::run_on_terminal(darerod::run_script);
}
