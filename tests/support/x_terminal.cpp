// The X harness: Xvfb started on a display it picks itself (-displayfd), the terminals'
// command lines with the palette as resources, xdotool for the window and the keys, import
// for the captures.
#include "support/x_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace darerod::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kColumns = 80;
constexpr int kRows = 25;
constexpr int kStartMs = 20'000;    // for Xvfb to take connections, even on a loaded machine
constexpr int kCommandMs = 20'000;  // for one xdotool or import
constexpr int kSettleGapMs = 100;   // between two captures that must agree
constexpr int kEndMs = 5000;        // for a terminal or the server to end when asked

// The VGA text palette in the terminal's order of colours (0 black, 1 red, 3 brown, 4 blue,
// 8-15 the bright ones), so that both a program and a reference show the DOS colours.
// clang-format off
constexpr const char* kPalette[16] = {
    "#000000", "#AA0000", "#00AA00", "#AA5500", "#0000AA", "#AA00AA", "#00AAAA", "#AAAAAA",
    "#555555", "#FF5555", "#55FF55", "#FFFF55", "#5555FF", "#FF55FF", "#55FFFF", "#FFFFFF",
};
// clang-format on
constexpr const char* kDefaultForeground = "#AAAAAA";  // what SGR 0 shows: light grey on black
constexpr const char* kDefaultBackground = "#000000";

// The font about 16 pixels high: xterm takes its size in points, rxvt-unicode and mlterm in
// pixels.
constexpr const char* kXtermFontPoints = "12";
constexpr const char* kRxvtFont = "xft:DejaVu Sans Mono:pixelsize=16";
constexpr const char* kMltermFontPixels = "16";
// mlterm takes its colours from a file in its home directory, by name, in the order of
// kPalette; its fonts likewise.
constexpr const char* kMltermColorNames[16] = {
    "black",    "red",    "green",    "yellow",    "blue",    "magenta",    "cyan",    "white",
    "hl_black", "hl_red", "hl_green", "hl_yellow", "hl_blue", "hl_magenta", "hl_cyan", "hl_white",
};
constexpr const char* kMltermHome = "mlterm-home";

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// "KEY=value" of xdotool's --shell output, or -1.
int shell_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return std::stoi(line.substr(key.size() + 1));
    return -1;
}

// Reads the display number Xvfb writes on `fd` once it takes connections.
std::string read_display_number(int fd, ChildProcess& server) {
    std::string text;
    const Clock::time_point start = Clock::now();
    while (text.find('\n') == std::string::npos && elapsed_ms(start) < kStartMs &&
           server.running()) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        char bytes[32];
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0) break;
        text.append(bytes, static_cast<std::size_t>(n));
    }
    if (text.find('\n') == std::string::npos) return "";
    return ":" + text.substr(0, text.find('\n'));
}

// Skips blanks and "#" comments in a PPM header.
void skip_header_space(const std::string& bytes, std::size_t& at) {
    while (at < bytes.size()) {
        if (bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n')
                ++at;
        } else if (bytes[at] == ' ' || bytes[at] == '\n' || bytes[at] == '\r' ||
                   bytes[at] == '\t') {
            ++at;
        } else {
            return;
        }
    }
}

int header_number(const std::string& bytes, std::size_t& at) {
    skip_header_space(bytes, at);
    int value = 0;
    bool any = false;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
        value = value * 10 + (bytes[at++] - '0');
        any = true;
    }
    return any ? value : -1;
}

}  // namespace

std::string missing_x_program(const XPrograms& programs, TerminalKind terminal) {
    const std::pair<const std::string*, const char*> terminals[] = {
        {&programs.xterm, "xterm"},
        {&programs.rxvt, "rxvt-unicode"},
        {&programs.mlterm, "mlterm"},
    };
    const std::pair<const std::string*, const char*> needed[] = {
        {&programs.xvfb, "xvfb"},
        {&programs.xdotool, "xdotool"},
        {&programs.import, "imagemagick"},
        terminals[static_cast<int>(terminal)],
    };
    for (const auto& [path, package] : needed)
        if (path->empty() || access(path->c_str(), X_OK) != 0) return package;
    const std::string font =
        command_output({"/bin/sh", "-c", "fc-match 'DejaVu Sans Mono' || echo missing"});
    if (font.rfind("missing", 0) == 0) return "fontconfig";
    if (font.find("DejaVuSansMono") == std::string::npos) return "fonts-dejavu-core";
    return "";
}

std::optional<Image> read_ppm(const std::string& bytes) {
    if (bytes.compare(0, 2, "P6") != 0) return std::nullopt;
    std::size_t at = 2;
    Image image;
    image.width = header_number(bytes, at);
    image.height = header_number(bytes, at);
    const int most = header_number(bytes, at);
    if (image.width <= 0 || image.height <= 0 || most != 255 || at >= bytes.size())
        return std::nullopt;
    ++at;  // the one blank before the pixels
    const std::size_t size =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3;
    if (bytes.size() - at < size) return std::nullopt;
    image.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    return image;
}

void save_ppm(const Image& image, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.rgb.data()),
              static_cast<std::streamsize>(image.rgb.size()));
}

// ---- The display ----

XDisplay::XDisplay(const XPrograms& programs) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // -noreset: the server stays as it is between the terminals of one test.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{programs.xvfb, "-displayfd", "3", "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::vector<std::pair<int, int>>{{ready[1], 3}});
    close(ready[1]);
    name_ = read_display_number(ready[0], *server_);
    close(ready[0]);
}

XDisplay::~XDisplay() {
    if (server_ && server_->running()) {
        kill(server_->pid(), SIGTERM);
        server_->wait_exit(kEndMs);
    }
}

// ---- The terminal ----

namespace {

// mlterm's home of its own, in the working directory: the VGA palette, DejaVu Sans Mono for
// every character, and nothing of the person's own settings.
std::string make_mlterm_home() {
    const std::filesystem::path home = std::filesystem::current_path() / kMltermHome;
    std::filesystem::create_directories(home / ".mlterm");
    std::ofstream colors(home / ".mlterm" / "color");
    for (int i = 0; i < 16; ++i)
        colors << kMltermColorNames[i] << "=" << kPalette[i] << "\n";
    std::ofstream fonts(home / ".mlterm" / "aafont");
    fonts << "DEFAULT=DejaVu Sans Mono\nISO10646_UCS4_1=DejaVu Sans Mono\n";
    return home.string();
}

// A window of exactly 80 x 25 cells: no inner border, no scroll bar; no input method (there is
// none under Xvfb) and no restart after a crash, which would hide it from the test.
std::vector<std::string> mlterm_command(const XPrograms& programs, const XDisplay& display,
                                        const std::string& title) {
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + make_mlterm_home(), programs.mlterm};
    for (const char* option :
         {"--sb=false", "--border=0", "--im=none", "--restart=false", "--logmsg=false",
          "--blink=false", "--bel=none", "-E", "UTF-8", "-w", kMltermFontPixels, "-f",
          kDefaultForeground, "-b", kDefaultBackground, "-g", "80x25+0+0"})
        argv.emplace_back(option);
    argv.insert(argv.end(), {"-d", display.name(), "-T", title});
    return argv;
}

}  // namespace

XTerminalWindow::XTerminalWindow(const XPrograms& programs, const XDisplay& display,
                                 TerminalKind kind, const std::vector<std::string>& command)
    : programs_(programs) {
    // A title of its own finds this window, and never one that another has left behind.
    static int windows = 0;
    title_ = "darerod-test-" + std::to_string(getpid()) + "-" + std::to_string(++windows);
    std::vector<std::string> argv;
    if (kind == TerminalKind::kMlterm) {
        argv = mlterm_command(programs, display, title_);
        argv.emplace_back("-e");
        argv.insert(argv.end(), command.begin(), command.end());
        terminal_ = std::make_unique<ChildProcess>(argv, std::vector<std::pair<int, int>>{});
        return;
    }
    if (kind == TerminalKind::kXterm)
        argv = {programs.xterm, "-fa", "DejaVu Sans Mono", "-fs", kXtermFontPoints, "-u8"};
    else
        argv = {programs.rxvt, "-fn", kRxvtFont};
    argv.insert(argv.end(), {"-display", display.name()});
    for (const char* option : {"-geometry", "80x25+0+0", "-b", "0", "-w", "0", "+sb", "-fg",
                               kDefaultForeground, "-bg", kDefaultBackground})
        argv.emplace_back(option);
    for (int i = 0; i < 16; ++i) {
        argv.emplace_back("-xrm");
        argv.push_back("*color" + std::to_string(i) + ": " + kPalette[i]);
    }
    argv.insert(argv.end(), {"-title", title_, "-xrm", "*cursorBlink: false"});
    argv.emplace_back("-e");
    argv.insert(argv.end(), command.begin(), command.end());
    terminal_ = std::make_unique<ChildProcess>(argv, std::vector<std::pair<int, int>>{});
}

XTerminalWindow::~XTerminalWindow() {
    if (terminal_ && terminal_->running()) {
        kill(terminal_->pid(), SIGTERM);
        terminal_->wait_exit(kEndMs);
    }
}

bool XTerminalWindow::wait_mapped(int timeout_ms) {
    const Clock::time_point start = Clock::now();
    while (elapsed_ms(start) < timeout_ms && terminal_->running()) {
        if (window_.empty()) {
            const std::string found = command_output(
                {programs_.xdotool, "search", "--onlyvisible", "--name", "^" + title_ + "$"},
                kCommandMs);
            window_ = found.substr(0, found.find('\n'));
        }
        if (!window_.empty()) {
            const std::string shape = command_output(
                {programs_.xdotool, "getwindowgeometry", "--shell", window_}, kCommandMs);
            width_ = shell_value(shape, "WIDTH");
            height_ = shell_value(shape, "HEIGHT");
            // The size is the whole grid of cells once the font is in.
            if (width_ > 0 && height_ > 0 && width_ % kColumns == 0 && height_ % kRows == 0) {
                cell_width_ = width_ / kColumns;
                cell_height_ = height_ / kRows;
                return true;
            }
        }
        pause_ms(50);
    }
    return false;
}

void XTerminalWindow::keys(const std::vector<std::string>& names) {
    std::vector<std::string> args = {programs_.xdotool, "windowfocus", "--sync", window_, "key"};
    args.insert(args.end(), names.begin(), names.end());
    command_output(args, kCommandMs);
}

std::optional<Image> XTerminalWindow::capture() {
    if (window_.empty()) return std::nullopt;
    std::optional<Image> image = read_ppm(
        command_output({programs_.import, "-window", window_, "-depth", "8", "ppm:-"}, kCommandMs));
    if (image && (image->width != width_ || image->height != height_)) return std::nullopt;
    return image;
}

std::optional<Image> XTerminalWindow::capture_settled(int timeout_ms, int samples) {
    const Clock::time_point start = Clock::now();
    std::optional<Image> last = capture();
    int same = 1;
    while (same < samples && elapsed_ms(start) < timeout_ms) {
        pause_ms(kSettleGapMs);
        std::optional<Image> next = capture();
        same = next && last && *next == *last ? same + 1 : 1;
        last = std::move(next);
    }
    if (same < samples) return std::nullopt;
    return last;
}

std::string XTerminalWindow::describe() const {
    char text[96];
    std::snprintf(text, sizeof text, "a window of %d x %d pixels, %d x %d a cell", width_, height_,
                  cell_width_, cell_height_);
    return text;
}

// ---- Comparing ----

std::vector<WrongCell> wrong_cells(const Image& observed, const Image& expected, int cell_width,
                                   int cell_height, const std::vector<std::pair<int, int>>& masked,
                                   int tolerance) {
    if (observed.width != expected.width || observed.height != expected.height)
        throw std::invalid_argument("captures of different sizes");
    std::vector<WrongCell> wrong;
    const int columns = observed.width / cell_width;
    const int rows = observed.height / cell_height;
    for (int y = 1; y <= rows; ++y) {
        for (int x = 1; x <= columns; ++x) {
            bool skip = false;
            for (const auto& [mx, my] : masked)
                skip = skip || (mx == x && my == y);
            if (skip) continue;
            // A neighbour's glyph may reach a pixel into the cell, drawn over or under it
            // as the order of drawing had it: the cell's outermost pixels are not counted.
            int pixels = 0;
            for (int py = (y - 1) * cell_height + 1; py < y * cell_height - 1; ++py) {
                for (int px = (x - 1) * cell_width + 1; px < x * cell_width - 1; ++px) {
                    const std::size_t at =
                        (static_cast<std::size_t>(py) * static_cast<std::size_t>(observed.width) +
                         static_cast<std::size_t>(px)) *
                        3;
                    if (observed.rgb[at] != expected.rgb[at] ||
                        observed.rgb[at + 1] != expected.rgb[at + 1] ||
                        observed.rgb[at + 2] != expected.rgb[at + 2])
                        ++pixels;
                }
            }
            if (pixels > tolerance) wrong.push_back({x, y, pixels});
        }
    }
    return wrong;
}

}  // namespace darerod::testing
