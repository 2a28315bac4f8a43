// The real darerod on a pty, its output in a real terminal emulator (libvterm), used as a
// person would: the menu keys, then a whole coder application typed, down to the file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "console/screen_image.hpp"
#include "images/images.hpp"
#include "support/emulator.hpp"
#include "support/expected.hpp"
#include "support/menu_run.hpp"
#include "support/pty_terminal.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

using testing::compare_screen;
using testing::describe;
using testing::expected_cell;
using testing::PtyOptions;
using testing::PtyTerminal;

constexpr int kWaitMs = 5000;         // the most one step may take, even under the sanitizers
constexpr int kEndingWaitMs = 15000;  // the closing sequence alone takes three seconds
const RenderOptions kMode{GlyphMode::kUtf8, ColorMode::kIndexed, false};

class ProgramE2e : public TempDirTest {
  protected:
    // The program in its menu, painted, in raw mode; started in the test's directory.
    void start(const PtyOptions& options = {}) {
        pty = std::make_unique<PtyTerminal>(std::vector<std::string>{DAREROD_PROGRAM}, options);
        ASSERT_TRUE(pty->wait_until([&] { return highlighted(1) && in_raw_mode(); }, kWaitMs))
            << screen_text();
    }
    bool in_raw_mode() const { return (pty->modes().c_lflag & ICANON) == 0; }
    bool shows(int x, int y, Cell cell) const {
        return describe(pty->screen().cell(x, y)) == describe(expected_cell(cell, kMode));
    }
    bool highlighted(int item) const { return shows(53, 2 * item + 9, Cell{' ', 0x40}); }
    bool row_has(int y, const std::string& text) const {
        return pty->screen().row_text(y).find(text) != std::string::npos;
    }
    std::string screen_text() const {
        std::string s;
        for (int y = 1; y <= 25; ++y)
            s += pty->screen().row_text(y) + "\n";
        return s;
    }
    // Sends the key and waits until `done` shows on the screen.
    void key(std::string_view bytes, const std::function<bool()>& done, const char* why) {
        pty->send(bytes);
        EXPECT_TRUE(pty->wait_until(done, kWaitMs)) << why << "\n" << screen_text();
    }

    std::unique_ptr<PtyTerminal> pty;
};

// Ctrl-C at the menu: the console writes its "^C" in the menu's black on black, where nobody
// sees it. The program ends with the cursor on the line below the picture, and the "^C" is
// shown there in the terminal's own colours, with the shell's prompt to come under it.
TEST_F(ProgramE2e, CtrlCAtTheMenuEndsBelowThePictureWithItsMarkShown) {
    start();
    pty->send("\x03");
    const std::optional<int> status = pty->wait_exit(kWaitMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
    const testing::Emulator& screen = pty->screen();
    EXPECT_EQ(screen.cursor_x(), 1);
    EXPECT_EQ(screen.cursor_y(), 25) << "below the picture, which scrolled up";
    EXPECT_EQ(screen.row_text(25), std::string(80, ' ')) << "on an empty line";
    EXPECT_EQ(screen.row_text(24), "^C" + std::string(78, ' ')) << screen_text();
    const testing::EmulatorCell mark = screen.cell(1, 24);
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&mark.fg)) << describe(mark);
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&mark.bg)) << describe(mark);
    EXPECT_TRUE(row_has(2 * 4 + 9 - 2, "EXiT DaRErod"))
        << "the picture stands above it, two rows up\n"
        << screen_text();
}

// The menu keys, then Esc: the closing picture stays on the screen as drawn, equal to the last
// frame of the same keys on the virtual device with the cursor where the console left it, and
// the terminal is given back as it was.
TEST_F(ProgramE2e, MenuKeysThenEscEndWithTheClosingPictureAsDrawn) {
    MenuRun expected;
    expected.device.type(std::string("\0P\0HPHx\x1b", 8));  // Down, Up, P, H, x, Esc
    run_menu(expected, 60'000);
    ASSERT_TRUE(expected.outcome.ended.has_value());

    start();
    key(
        "\x1b[B", [&] { return highlighted(2); }, "Down");
    key(
        "\x1b[A", [&] { return highlighted(1) && !highlighted(2); }, "Up");
    key(
        "P", [&] { return highlighted(2); }, "the letter P");
    key(
        "H", [&] { return highlighted(1); }, "the letter H");
    // Any other key: the left pupil moves up into (30, 9), the right into (37, 10).
    key(
        "x",
        [&] {
            return shows(30, 9, Cell{223, 0x0F}) && shows(37, 10, Cell{220, 0x0F});
        },
        "another key");
    pty->send("\x1b");
    const std::optional<int> status = pty->wait_exit(kEndingWaitMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    CellGrid closing;
    closing.fill(Cell{' ', 0x08});
    decode_screen_image(closing, kClosingImage.bytes, kClosingImage.length, 0);
    EXPECT_EQ(compare_screen(pty->screen(), closing, 1, 24, kMode), "") << "the closing picture";
    EXPECT_EQ(compare_screen(pty->screen(), console().cells, console().cursor_x, console().cursor_y,
                             kMode),
              "")
        << "the virtual device's last frame";
    EXPECT_EQ(pty->output().find("\x1b[?1049"), std::string::npos) << "no alternate screen";
    EXPECT_TRUE(testing::same_modes(pty->modes(), pty->initial_modes()));
}

// REP goes out only once the terminal has answered the probe two columns on. A terminal that
// ignores REP (as rxvt-unicode does) answers one column on and gets the dots spelled out;
// either way the answer never shows (taken for F3, it would puzzle the face).
TEST_F(ProgramE2e, RepeatOnlyWhereTheTerminalShowedThatItRepeats) {
    const Console form = testing::screen_after(std::string("\0P\r", 3));
    for (bool honours : {true, false}) {
        SCOPED_TRACE(honours ? "a terminal that repeats" : "a terminal that ignores REP");
        PtyOptions o;
        o.honours_repeat = honours;
        start(o);
        // The highlight can show before the rest of its frame has been read: the whole menu
        // stands a moment later.
        EXPECT_TRUE(pty->wait_until(
            [&] { return testing::compare_with_menu(pty->screen(), kMode).empty(); }, kWaitMs))
            << testing::compare_with_menu(pty->screen(), kMode);
        key(
            "\x1b[B", [&] { return highlighted(2); }, "Down");
        key(
            "\r",
            [&] {
                return compare_screen(pty->screen(), form.cells, form.cursor_x, form.cursor_y,
                                      kMode)
                    .empty();
            },
            "Enter: the coder form, every dot in place");
        const std::string& out = pty->output();
        const std::string probe = "\x1b[H\xE2\x96\x80\x1b[1b\x1b[6n";
        ASSERT_NE(out.find(probe), std::string::npos);
        EXPECT_LT(out.find(probe), out.find("\x1b[2J")) << "the probe comes before the paint";
        const std::size_t repeats = testing::repeats_after_probe(out);
        if (honours)
            EXPECT_GT(repeats, 10u) << "the form's runs of dots and blocks go out as REP";
        else
            EXPECT_EQ(repeats, 0u) << "no REP after the probe";
        pty.reset();
    }
}

TEST_F(ProgramE2e, CoderApplicationTypedAsAPersonWould) {
    // The real name holds "é", typed in UTF-8.
    const char* answers[] = {"Zorro",     "Ren\xC3\xA9\x65 Bell",
                             "555-0142",  "19",
                             "Sweden",    "Lund",
                             "ZiNK",      "C, Pascal, asm",
                             "6",         "USR 16.8k HST",
                             "486DX2/66", "4"};
    start();
    key(
        "\x1b[B", [&] { return highlighted(2); }, "Down to the coder entry");
    key(
        "\r", [&] { return row_has(6, "Coder Application"); }, "Enter: the coder form");
    for (const char* answer : answers)
        pty->send(std::string(answer) + "\r");
    key(
        "I code demos.\r\r", [&] { return row_has(18, "Enter your alias initials"); }, "the essay");
    key(
        "AB\r", [&] { return highlighted(2) && std::filesystem::exists("AB-code.app"); },
        "the initials: the file, and the menu back on the coder entry");
    pty->send("\x1b");
    const std::optional<int> status = pty->wait_exit(kEndingWaitMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const std::string written = read_file("AB-code.app");
    EXPECT_NE(written.find("Ren\x82\x65 Bell"), std::string::npos) << "é stored as byte 130";
    std::string dos_keys = std::string("\0P\r", 3);
    for (std::string answer : answers) {
        if (const auto at = answer.find("\xC3\xA9"); at != std::string::npos)
            answer.replace(at, 2, "\x82");
        dos_keys += answer + "\r";
    }
    dos_keys += "I code demos.\r\rAB\r\x1b";
    EXPECT_EQ(written, testing::report_after(dos_keys, "AB-code.app"));
}

}  // namespace
}  // namespace darerod

namespace darerod {
namespace {

// A paste into a full field: every key is refused, but the bell rings at most once a frame,
// not once a key, and nothing of the paste reaches the field.
TEST_F(ProgramE2e, APasteIntoAFullFieldRingsOnceAFrame) {
    start();
    key(
        "\r", [&] { return row_has(8, "Handle ["); }, "the artist form");
    const std::string handle(27, 'a');
    key(
        handle, [&] { return row_has(8, "[" + handle + "]"); }, "the handle field full");
    const int bells_before = pty->screen().bells();
    const auto started = std::chrono::steady_clock::now();
    pty->send(std::string(4000, 'b'));
    pty->wait_quiet(300, kEndingWaitMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    const int bells = pty->screen().bells() - bells_before;
    EXPECT_GE(bells, 1);
    EXPECT_LE(bells, took / 125 + 2) << "in " << took << " ms";
    EXPECT_TRUE(row_has(8, "[" + handle + "]")) << screen_text();
}

}  // namespace
}  // namespace darerod

namespace darerod {
namespace {

// A hang-up on the terminal ends the session as a dropped connection does: the keys it had
// sent still count, the program goes on with them to the next wait for a key and ends as a
// hang-up (161), or ends on its own first. A SIGHUP sent by hand to a terminal that is still
// there is a hang-up too.
TEST_F(ProgramE2e, HangUpKeepsTheKeysAlreadyTyped) {
    const std::string rest =
        "Zorro\rAnn Bell\r555-0142\r19\rSweden\rLund\rZiNK\rC, asm\r6\r"
        "USR\r486DX2/66\r4\rI code demos.\rI want to learn.\r\rAB\r";
    const std::string expected =
        testing::report_after(std::string("\0P\r", 3) + rest, "AB-code.app");
    enum class Where : std::uint8_t { kFormsLastKeys, kQuietForm, kIdleMenu, kClosing };
    struct HangUpCase {
        Where where;
        GlyphMode glyphs;
        bool by_hand;  // SIGHUP sent to the program, the terminal left open
        int status;
        const char* why;
    };
    const HangUpCase cases[] = {
        {Where::kFormsLastKeys, GlyphMode::kUtf8, false, 161, "the form's last keys, UTF-8"},
        {Where::kFormsLastKeys, GlyphMode::kCp437, false, 161, "the form's last keys, CP437"},
        {Where::kFormsLastKeys, GlyphMode::kUtf8, true, 161, "the form's last keys, SIGHUP"},
        {Where::kQuietForm, GlyphMode::kUtf8, true, 161, "the form waiting, SIGHUP"},
        {Where::kIdleMenu, GlyphMode::kUtf8, false, 161, "the menu waiting for a key"},
        {Where::kIdleMenu, GlyphMode::kUtf8, true, 161, "the menu waiting, SIGHUP"},
        {Where::kClosing, GlyphMode::kUtf8, false, 0, "the closing: it ends on its own"},
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove("AB-code.app");
        PtyOptions o;
        o.glyphs = c.glyphs;
        start(o);
        const bool in_form = c.where == Where::kFormsLastKeys || c.where == Where::kQuietForm;
        if (in_form) {
            key(
                "\x1b[B", [&] { return highlighted(2); }, "Down to the coder entry");
            key(
                "\r", [&] { return row_has(6, "Coder Application"); }, "Enter: the coder form");
            pty->wait_quiet(100, 1000);
        }
        const std::size_t quiet_output = pty->output_size();
        if (c.where == Where::kFormsLastKeys || c.where == Where::kClosing) {
            // In one write. The form is still, so the first frame drawn after it shows the
            // program has read it all; the menu moves, and Esc has been read once the closing's
            // line wipes the first row.
            const std::size_t before = pty->output_size();
            pty->send(c.where == Where::kClosing ? "\x1b" : rest);
            ASSERT_TRUE(pty->wait_until(
                [&] {
                    return c.where == Where::kClosing ? row_has(1, "\u2500\u2500\u2500\u2500")
                                                      : pty->output_size() > before;
                },
                kWaitMs));
        }
        if (c.by_hand) {
            pty->signal(SIGHUP);
        } else {
            pty->hang_up();
        }
        const std::optional<int> status = pty->wait_exit(kEndingWaitMs);
        ASSERT_TRUE(status.has_value()) << "it ended";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
        if (c.where == Where::kFormsLastKeys) {
            EXPECT_EQ(read_file("AB-code.app"), expected) << "the report, byte for byte";
        } else {
            EXPECT_FALSE(std::filesystem::exists("AB-code.app"));
        }
        if (c.by_hand) {
            // The terminal is still there: it gets its modes back, and the sequence that
            // restores it is the last thing written; no frame, no report of the hang-up.
            EXPECT_TRUE(testing::same_modes(pty->modes(), pty->initial_modes()));
            EXPECT_TRUE(pty->output().ends_with(kRestoreTerminal)) << "restored last";
            if (c.where == Where::kQuietForm) {
                EXPECT_EQ(pty->output().substr(quiet_output), kRestoreTerminal)
                    << "after the hang-up, only the terminal's modes given back";
            }
        }
        pty.reset();
    }
}

}  // namespace
}  // namespace darerod
