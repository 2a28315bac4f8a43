// The program in real terminal emulators, as a person sees it: xterm, rxvt-unicode and mlterm,
// each in an Xvfb of its own, run darerod (or Debian's telnet client to darerod --telnet), keys
// typed by xdotool. Each screen is captured and compared pixel by pixel with the cells the
// program's own model says, drawn plainly in a fresh window of the same terminal: one cursor
// move a row, a full SGR and the glyph for every cell, nothing else. xterm and mlterm repeat a
// glyph on REP and rxvt-unicode ignores it, so both answers of the program's REP probe are
// seen. mlterm names itself "mlterm" (MLTERM through telnet), a name the program does not
// list: only its answer to the encoding probe gets it UTF-8.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "console/cp437.hpp"
#include "support/expected.hpp"
#include "support/telnet_service.hpp"
#include "support/temp_dir.hpp"
#include "support/x_terminal.hpp"

namespace darerod {
namespace {

using testing::Image;
using testing::TerminalKind;
using testing::WrongCell;
using testing::XDisplay;
using testing::XTerminalWindow;

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20'000;  // the most one step may take, on a loaded machine
// Pixels inside a cell that may differ beyond its outermost ring, which a neighbour's glyph
// edge may reach (a cell is 10 x 20 pixels or so; a wrong glyph or colour differs in dozens).
constexpr int kGlyphEdgePixels = 4;
constexpr int kWrongCellsShown = 12;  // in a failure's message
constexpr std::string_view kClosedByServer = "Connection closed by foreign host.";

const testing::XPrograms kPrograms{X_XVFB, X_XTERM, X_URXVT, X_MLTERM, X_XDOTOOL, X_IMPORT};

// ---- The reference ----

// DOS colour number -> the terminal's: DOS 1 is blue, 4 red, 6 brown (the terminal's 3).
constexpr int kTerminalColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The plain bytes of a screen for a UTF-8 terminal: each row from its first column, each cell
// with all its colours and its glyph; the cursor put at (cursor_x, cursor_y) at the end.
std::string plain_screen(const CellGrid& cells, int cursor_x, int cursor_y) {
    std::string out;
    for (int y = 1; y <= kScreenRows; ++y) {
        out += "\x1b[" + std::to_string(y) + ";1H";
        for (int x = 1; x <= kScreenColumns; ++x) {
            const Cell cell = cells[static_cast<std::size_t>(cell_index(x, y))];
            const int fg = cell.attr & 0x0F;
            const int bg = (cell.attr >> 4) & 0x07;
            out += "\x1b[0;" + std::to_string((fg >= 8 ? 90 : 30) + kTerminalColor[fg & 7]) + ";" +
                   std::to_string(40 + kTerminalColor[bg]) +
                   ((cell.attr & 0x80) != 0 ? ";5m" : "m");
            out += cell.ch == 0 ? std::string_view(" ") : cp437_glyph(cell.ch);
        }
    }
    return out + "\x1b[" + std::to_string(cursor_y) + ";" + std::to_string(cursor_x) + "H";
}

// ---- The cases ----

enum class Road { kLocal, kTelnet };

struct XCase {
    TerminalKind terminal;
    Road road;
    const char* name;
};

std::string case_name(const ::testing::TestParamInfo<XCase>& info) {
    return info.param.name;
}
void PrintTo(const XCase& c, std::ostream* out) {
    *out << c.name;
}

class XTerminalE2e : public TempDirTest, public ::testing::WithParamInterface<XCase> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Where a failure leaves its pictures; those of an earlier run are gone.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        pictures_ = (old_cwd_ / ("x_terminal_" + name)).string();
        std::filesystem::remove(pictures_ + ".observed.ppm");
        std::filesystem::remove(pictures_ + ".expected.ppm");
        const XCase& c = GetParam();
        const std::string missing = testing::missing_x_program(kPrograms, c.terminal);
        if (!missing.empty()) GTEST_SKIP() << "needs " << missing << " (./dev test installs it)";
        if (c.road == Road::kTelnet &&
            (access(TELNET_PROGRAM, X_OK) != 0 || access(SOCKET_ACTIVATE_PROGRAM, X_OK) != 0))
            GTEST_SKIP() << "needs telnet and systemd (./dev test installs them)";
        display_ = std::make_unique<XDisplay>(kPrograms);
        ASSERT_FALSE(display_->name().empty())
            << "Xvfb did not start: " << display_->error_output();
        // The terminals, their programs and the X tools see this display and a UTF-8 locale,
        // and nothing of the terminal the test may run in.
        setenv("DISPLAY", display_->name().c_str(), 1);
        setenv("LANG", "C.UTF-8", 1);
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "TERM", "COLORTERM", "TMUX", "STY"})
            unsetenv(variable);
    }
    void TearDown() override {
        end_program();
        window_.reset();
        service_.reset();
        display_.reset();
        TempDirTest::TearDown();
    }

    // The reference: the expected cells drawn in a fresh window of the terminal. The shell
    // asks for a status report after them and reads the answer, which the terminal sends once
    // it has taken every byte before it.
    std::optional<Image> draw_reference(const std::string& bytes) {
        write_plain("reference", bytes);
        XTerminalWindow window(kPrograms, *display_, GetParam().terminal,
                               {"/bin/sh", "-c",
                                "stty -echo -icanon min 1; cat reference; printf '\\033[5n'; "
                                "dd bs=4 count=1 >/dev/null 2>&1; : > drawn; exec sleep 600"});
        if (!window.wait_mapped(kWaitMs) || !wait_for_file("drawn")) return std::nullopt;
        return window.capture_settled(kWaitMs);
    }

    // The program's window: darerod here, or the telnet client to a service of its own, under
    // script(1), which keeps every byte they write to the terminal. The shell notes the name
    // of the terminal they run on and, once they have ended, their status, and keeps the
    // window as they left it.
    void start_program() {
        std::vector<std::string> program = {DAREROD_PROGRAM};
        if (GetParam().road == Road::kTelnet) {
            service_ = std::make_unique<testing::TelnetService>(SOCKET_ACTIVATE_PROGRAM,
                                                                DAREROD_PROGRAM, kWaitMs);
            ASSERT_TRUE(service_->listening()) << service_->error_output();
            program = {TELNET_PROGRAM, "127.0.0.1", std::to_string(service_->port())};
        }
        std::string inner = "tty > tty; echo $$ > pid; exec";
        for (const std::string& word : program)
            inner += " '" + word + "'";
        const std::vector<std::string> command = {
            "/bin/sh", "-c", "script -q -e -f -c \"$1\" output; echo $? > ended; exec sleep 600",
            "sh", inner};
        window_ =
            std::make_unique<XTerminalWindow>(kPrograms, *display_, GetParam().terminal, command);
        ASSERT_TRUE(window_->wait_mapped(kWaitMs)) << "the terminal's window did not appear";
        ASSERT_TRUE(wait_for_keys()) << "the terminal never left line mode";
    }

    // Keys reach the program once its terminal is out of line mode: darerod sets raw mode,
    // and the telnet client its character mode once the program has offered echo.
    bool wait_for_keys() {
        if (!wait_for_file("tty")) return false;
        std::string tty = read_file("tty");
        tty = tty.substr(0, tty.find('\n'));
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (Clock::now() < deadline) {
            const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
            termios modes{};
            const bool raw = fd >= 0 && tcgetattr(fd, &modes) == 0 && (modes.c_lflag & ICANON) == 0;
            if (fd >= 0) close(fd);
            if (raw) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // script(1) outlives the terminal it runs in, and darerod runs on script's own terminal:
    // whatever runs under script and has not ended is ended by its pid, and script with it.
    void end_program() {
        if (!std::filesystem::exists("pid") || std::filesystem::exists("ended")) return;
        const pid_t pid = static_cast<pid_t>(std::atol(read_file("pid").c_str()));
        if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (kill(pid, 0) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // After its probe the program repeats glyphs with REP in xterm and mlterm, which repeat
    // them, and never in rxvt-unicode, which does not.
    void expect_repeats_as_probed() const {
        const std::size_t repeats = testing::repeats_after_probe(read_file("output"));
        if (GetParam().terminal == TerminalKind::kRxvtUnicode)
            EXPECT_EQ(repeats, 0u) << "REP after the probe in rxvt-unicode";
        else
            EXPECT_GT(repeats, 0u) << "no REP after the probe in " << GetParam().name;
    }

    bool wait_for_file(const char* name) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!std::filesystem::exists(name)) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Captures the program's window until it shows the reference but for `masked` (at most
    // kWaitMs); the wrong cells of the last capture, or nothing if none could be taken.
    std::optional<std::vector<WrongCell>> compare_until_right(
        const Image& reference, const std::vector<std::pair<int, int>>& masked) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        std::optional<std::vector<WrongCell>> wrong;
        for (;;) {
            if (std::optional<Image> capture = window_->capture()) {
                observed_ = std::move(capture);
                wrong = testing::wrong_cells(*observed_, reference, window_->cell_width(),
                                             window_->cell_height(), masked, kGlyphEdgePixels);
                if (wrong->empty()) return wrong;
            }
            if (Clock::now() >= deadline) return wrong;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The wrong cells with what should stand there; both pictures kept beside the test.
    std::string report(const std::vector<WrongCell>& wrong, const CellGrid& cells,
                       const Image& reference) {
        if (observed_) testing::save_ppm(*observed_, pictures_ + ".observed.ppm");
        testing::save_ppm(reference, pictures_ + ".expected.ppm");
        std::string text = std::to_string(wrong.size()) + " wrong cells in " + window_->describe() +
                           "; pictures in " + pictures_ + ".*.ppm\n";
        for (std::size_t i = 0; i < wrong.size() && i < kWrongCellsShown; ++i) {
            const WrongCell& w = wrong[i];
            const Cell cell = cells[static_cast<std::size_t>(cell_index(w.x, w.y))];
            char line[96];
            std::snprintf(line, sizeof line, "  (%d, %d): %d pixels differ; expected ", w.x, w.y,
                          w.pixels);
            text += line + std::string(cp437_glyph(cell.ch));
            std::snprintf(line, sizeof line, " (byte %d) in attribute 0x%02X\n", cell.ch,
                          cell.attr);
            text += line;
        }
        return text;
    }

    std::unique_ptr<XDisplay> display_;
    std::unique_ptr<testing::TelnetService> service_;
    std::unique_ptr<XTerminalWindow> window_;
    std::optional<Image> observed_;
    std::string pictures_;  // the path of a failure's pictures, but for ".observed.ppm"
};

TEST_P(XTerminalE2e, CoderFormWaitingForItsFirstAnswer) {
    const Console expected = testing::screen_after(std::string("\0P\r", 3));
    const std::optional<Image> reference =
        draw_reference(plain_screen(expected.cells, expected.cursor_x, expected.cursor_y));
    ASSERT_TRUE(reference) << "the reference did not settle";
    start_program();
    if (HasFatalFailure()) return;
    window_->keys({"Down", "Return"});
    const auto wrong = compare_until_right(*reference, {{expected.cursor_x, expected.cursor_y}});
    ASSERT_TRUE(wrong) << "no capture of the window";
    EXPECT_TRUE(wrong->empty()) << report(*wrong, expected.cells, *reference);
    expect_repeats_as_probed();
}

// Over telnet the client says the connection has closed, at the cursor the program left, in
// the terminal's own colours if the program gave the terminal back; the line and the cursor
// after it are part of the reference.
TEST_P(XTerminalE2e, ClosingScreenAfterTheEnd) {
    const Console expected = testing::screen_after("\x1b");
    const bool telnet = GetParam().road == Road::kTelnet;
    std::string bytes = plain_screen(expected.cells, expected.cursor_x, expected.cursor_y);
    std::pair<int, int> cursor = {expected.cursor_x, expected.cursor_y};
    if (telnet) {
        ASSERT_LT(expected.cursor_y, kScreenRows) << "the client's line would scroll the screen";
        bytes += "\x1b[0m" + std::string(kClosedByServer) + "\x1b[" +
                 std::to_string(expected.cursor_y + 1) + ";1H";
        cursor = {1, expected.cursor_y + 1};
    }
    const std::optional<Image> reference = draw_reference(bytes);
    ASSERT_TRUE(reference) << "the reference did not settle";
    start_program();
    if (HasFatalFailure()) return;
    window_->keys({"Escape"});
    ASSERT_TRUE(wait_for_file("ended")) << "the program did not end";
    if (!telnet) {
        EXPECT_EQ(read_file("ended"), "0\n") << "darerod's exit status";
    }
    const auto wrong = compare_until_right(*reference, {cursor});
    ASSERT_TRUE(wrong) << "no capture of the window";
    EXPECT_TRUE(wrong->empty()) << report(*wrong, expected.cells, *reference);
    expect_repeats_as_probed();
}

// Ctrl-C at the menu: the picture stays above, scrolled up to make room, and under it the
// "^C" (written again below the picture, since the menu's colours hide the console's own) in
// the terminal's colours; locally the cursor waits on the line after it, over telnet the
// client's closing line comes there. The picture itself, one of the menu's animated frames,
// is masked: the rows below it are what counts.
TEST_P(XTerminalE2e, CtrlCAtTheMenuEndsBelowThePicture) {
    const bool telnet = GetParam().road == Road::kTelnet;
    const int mark_row = telnet ? kScreenRows - 2 : kScreenRows - 1;
    std::string bytes = "\x1b[0m\x1b[2J\x1b[" + std::to_string(mark_row) + ";1H^C\r\n";
    if (telnet) bytes += std::string(kClosedByServer) + "\r\n";
    const std::optional<Image> reference = draw_reference(bytes);
    ASSERT_TRUE(reference) << "the reference did not settle";
    std::vector<std::pair<int, int>> masked;
    for (int y = 1; y < mark_row; ++y)
        for (int x = 1; x <= kScreenColumns; ++x)
            masked.emplace_back(x, y);
    masked.emplace_back(1, kScreenRows);  // the cursor
    start_program();
    if (HasFatalFailure()) return;
    // At the menu: its first paint has gone out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (read_file("output").find("\x1b[2J") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    window_->keys({"ctrl+c"});
    ASSERT_TRUE(wait_for_file("ended")) << "the program did not end";
    if (!telnet) {
        EXPECT_EQ(read_file("ended"), "255\n") << "darerod's exit status";
    }
    const auto wrong = compare_until_right(*reference, masked);
    ASSERT_TRUE(wrong) << "no capture of the window";
    CellGrid below{};  // what the rows under the picture hold, for the report
    const auto put_row = [&below](int y, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i)
            below[static_cast<std::size_t>(cell_index(static_cast<int>(i) + 1, y))] =
                Cell{static_cast<std::uint8_t>(text[i]), 0x07};
    };
    put_row(mark_row, "^C");
    if (telnet) put_row(mark_row + 1, kClosedByServer);
    EXPECT_TRUE(wrong->empty()) << report(*wrong, below, *reference);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, XTerminalE2e,
    ::testing::Values(XCase{TerminalKind::kXterm, Road::kLocal, "xterm"},
                      XCase{TerminalKind::kXterm, Road::kTelnet, "xterm_telnet"},
                      XCase{TerminalKind::kRxvtUnicode, Road::kLocal, "rxvt_unicode"},
                      XCase{TerminalKind::kRxvtUnicode, Road::kTelnet, "rxvt_unicode_telnet"},
                      XCase{TerminalKind::kMlterm, Road::kLocal, "mlterm"},
                      XCase{TerminalKind::kMlterm, Road::kTelnet, "mlterm_telnet"}),
    case_name);

}  // namespace
}  // namespace darerod
