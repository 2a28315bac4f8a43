// Real terminal emulators under a virtual X server, for tests: an Xvfb of our own, xterm,
// rxvt-unicode or mlterm in it at 80 x 25 in the VGA palette running a command, keys typed by
// xdotool, the window captured by ImageMagick and compared with another capture cell by cell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace darerod::testing {

// Where the X programs are: their paths from the build, empty for one that was not found.
struct XPrograms {
    std::string xvfb, xterm, rxvt, mlterm, xdotool, import;
};

enum class TerminalKind { kXterm, kRxvtUnicode, kMlterm };

// The program a test needs and does not have, by its Debian package; empty when all are there
// (with fontconfig's fc-match finding the DejaVu Sans Mono font).
std::string missing_x_program(const XPrograms& programs, TerminalKind terminal);

// An RGB picture, three bytes a pixel, row by row from the top left.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    bool operator==(const Image&) const = default;
};

// A binary PPM (P6, 8 bits a channel) as ImageMagick writes it; nothing for anything else.
std::optional<Image> read_ppm(const std::string& bytes);
// Saves the picture as a binary PPM, for a person to look at.
void save_ppm(const Image& image, const std::filesystem::path& path);

// One Xvfb, on the first free display; ended by its pid (SIGTERM, so that it removes its
// socket and lock file) when this goes.
class XDisplay {
  public:
    explicit XDisplay(const XPrograms& programs);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":N"; empty if it did not start
    std::string error_output() { return server_ ? server_->error_output() : ""; }

  private:
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
};

// A terminal window at the top left of the display, 80 x 25 cells of DejaVu Sans Mono, no
// border and no scroll bar, its 16 colours and its default colours set to the VGA palette,
// running `command` in the test's environment. xdotool and import find the display by the
// environment's DISPLAY, which the test sets to it. Ended by its pid when this goes.
class XTerminalWindow {
  public:
    XTerminalWindow(const XPrograms& programs, const XDisplay& display, TerminalKind kind,
                    const std::vector<std::string>& command);
    ~XTerminalWindow();
    XTerminalWindow(const XTerminalWindow&) = delete;
    XTerminalWindow& operator=(const XTerminalWindow&) = delete;

    // Waits (at most timeout_ms) for the window to be mapped; false if it was not.
    bool wait_mapped(int timeout_ms);
    // Types X key names ("Down", "Return", "Escape") into the window, focused first.
    void keys(const std::vector<std::string>& names);
    // The window as it stands, or nothing if it could not be read.
    std::optional<Image> capture();
    // Captures until `samples` captures in a row, each some 100 ms after the one before, are
    // the same (at most timeout_ms); the last one, or nothing if the window never settled.
    std::optional<Image> capture_settled(int timeout_ms, int samples = 3);

    int cell_width() const { return cell_width_; }  // pixels; 0 until wait_mapped
    int cell_height() const { return cell_height_; }
    std::string describe() const;  // the window's size in pixels and cells, for messages

  private:
    const XPrograms& programs_;
    std::unique_ptr<ChildProcess> terminal_;
    std::string title_;   // the window's title, unique to it
    std::string window_;  // the X window id, decimal
    int width_ = 0, height_ = 0, cell_width_ = 0, cell_height_ = 0;
};

// A cell of two captures that differs in more pixels than a glyph's edge may.
struct WrongCell {
    int x, y;    // 1-based
    int pixels;  // of the cell's, that differ
};

// The cells of a columns x rows grid in which `observed` and `expected` differ in more than
// `tolerance` pixels; the cells of `masked` (1-based x, y) are passed over.
std::vector<WrongCell> wrong_cells(const Image& observed, const Image& expected, int cell_width,
                                   int cell_height, const std::vector<std::pair<int, int>>& masked,
                                   int tolerance);

}  // namespace darerod::testing
