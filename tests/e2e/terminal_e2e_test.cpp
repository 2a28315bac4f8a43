// End-to-end tests of the terminal device: the driver and the real program on a pty, their
// output in a real terminal emulator (libvterm), keys written as a terminal sends them.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.hpp"
#include "support/pty_terminal.hpp"
#include "support/temp_dir.hpp"
#include "terminal/key_decoder.hpp"

namespace darerod {
namespace {

using namespace std::chrono_literals;
using testing::check_black_beyond_screen;
using testing::compare_screen;
using testing::PtyOptions;
using testing::PtyTerminal;
using Keys = std::vector<std::uint8_t>;

constexpr int kWaitMs = 5000;         // the most any one step may take, even under the sanitizers
constexpr int kEndingWaitMs = 15000;  // the closing sequence alone takes three seconds
// Typed after the keys under test, so that keys_for can tell where they end in the log. No case
// may expect this byte among its own keys: the result would be cut short there.
constexpr std::uint8_t kSentinel = '~';

// One grid dump read back from the driver's file. Its number starts at 1 and goes up with each
// dump, and the driver's key loop dumps before each wait for a key, so grid number n + 1 is the
// one drawn after n keys. The cursor is counted from 1, as goto_xy counts it.
struct GridDump {
    std::uint32_t number = 0;
    CellGrid cells{};
    int cursor_x = 0;
    int cursor_y = 0;
};

// A directory of its own for each test: the driver's grid dump and key log.
class TerminalE2e : public TempDirTest {
  protected:
    // The driver finds both files through these variables; without DAREROD_GRID_FILE it dumps
    // nothing, and each wait for a grid would run to its limit. A test that passes `true_color`
    // here has to compare with mode_of of the same value, or the colours are judged by the wrong
    // palette.
    PtyOptions options(GlyphMode glyphs = GlyphMode::kUtf8, bool true_color = false) const {
        PtyOptions o;
        o.glyphs = glyphs;
        o.environment = {"DAREROD_GRID_FILE=" + grid_path(), "DAREROD_KEY_LOG=" + key_path()};
        if (true_color) o.environment.push_back("COLORTERM=truecolor");
        return o;
    }
    // Passes the script's name alone, so the driver's COUNT and PAUSE keep their defaults.
    std::unique_ptr<PtyTerminal> start_driver(const char* script, const PtyOptions& o) const {
        return std::make_unique<PtyTerminal>(std::vector<std::string>{DAREROD_DRIVER, script}, o);
    }

    // The driver waits for a key, and the terminal has answered the REP probe (a key sent
    // before the answer would run into it: an Esc right before it counts at once).
    bool ready_for_keys(PtyTerminal& pty) const {
        // A grid left by an earlier driver in the same test would satisfy the first half at once,
        // so this suits tests that start one driver in their fresh directory. The second half
        // looks for the cursor position query in what the program has sent.
        return pty.wait_until(
            [&] {
                return read_dump().has_value() && pty.output().find("\x1b[6n") != std::string::npos;
            },
            kWaitMs);
    }

    std::string grid_path() const { return (dir_ / "grid").string(); }
    std::string key_path() const { return (dir_ / "keys").string(); }

    // Gives nothing for a missing file, a wrong length or a wrong mark. The length is exact: 4
    // bytes of mark, 4 of number, 2 of cursor and 2 for each of the 2000 cells make 4010. The
    // driver writes under another name and then renames, so a poll in the middle of a dump still
    // reads a whole one.
    std::optional<GridDump> read_dump() const {
        std::ifstream in(grid_path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() != 10 + 2 * kScreenCells || bytes.compare(0, 4, "DRG1") != 0)
            return std::nullopt;
        GridDump dump;
        // Copied as raw bytes, the way the driver wrote it: both run on the same machine, so the
        // byte order agrees.
        std::memcpy(&dump.number, bytes.data() + 4, 4);
        dump.cursor_x = static_cast<std::uint8_t>(bytes[8]);
        dump.cursor_y = static_cast<std::uint8_t>(bytes[9]);
        for (std::size_t i = 0; i < dump.cells.size(); ++i)
            dump.cells[i] = Cell{static_cast<std::uint8_t>(bytes[10 + 2 * i]),
                                 static_cast<std::uint8_t>(bytes[11 + 2 * i])};
        return dump;
    }

    // Reads the whole log again at each call. The driver appends to it, so within one test it
    // grows across keys and cases, and callers have to remember where their part begins. No file
    // yet counts as no keys.
    Keys logged_keys() const {
        std::ifstream in(key_path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return Keys(bytes.begin(), bytes.end());
    }

    // Waits until the driver has dumped grid number `number` or a later one and the
    // emulator shows it; empty, or what differs.
    std::string expect_screen_shows_dump(PtyTerminal& pty, std::uint32_t number,
                                         const RenderOptions& mode) const {
        // Holds the latest reason for failing, so a timeout reports either that no grid came or
        // how the last comparison differed.
        std::string differs = "no grid dumped";
        pty.wait_until(
            [&] {
                // The dump is read anew on each poll, since the driver may write a later one while
                // the emulator is still catching up. `number` is a floor: a later grid passes as
                // well.
                const std::optional<GridDump> dump = read_dump();
                if (!dump || dump->number < number) return false;
                differs =
                    compare_screen(pty.screen(), dump->cells, dump->cursor_x, dump->cursor_y, mode);
                return differs.empty();
            },
            kWaitMs);
        // Whatever error_output() holds is added even when the screens agree, so text there makes
        // the result non-empty and fails the caller's comparison with "".
        return differs + pty.error_output();
    }

    // Sends the bytes and the sentinel; returns the keys the driver read in between (since
    // the `before`th key when given).
    Keys keys_for(PtyTerminal& pty, std::string_view bytes,
                  std::optional<std::size_t> since = std::nullopt) {
        // The length is taken before sending, because the driver may log the first key before send
        // returns. A caller that has already sent part of a sequence passes its own earlier count
        // in `since`.
        const std::size_t before = since ? *since : logged_keys().size();
        pty.send(bytes);
        pty.send(std::string_view(reinterpret_cast<const char*>(&kSentinel), 1));
        Keys keys;
        pty.wait_until(
            [&] {
                const Keys all = logged_keys();
                // Starts past the earlier cases and their sentinels. If the log held 9 bytes
                // before, 8 keys and a '~', the search begins at index 9 and the old '~' is not
                // taken for the new one.
                for (std::size_t i = before; i < all.size(); ++i) {
                    if (all[i] == kSentinel) {
                        keys.assign(all.begin() + static_cast<long>(before),
                                    all.begin() + static_cast<long>(i));
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
        // Still empty if the sentinel did not arrive in time, the same value as when it was the
        // first key to arrive.
        return keys;
    }
};

// How the comparison should expect cells to look: the glyph encoding and palette that options()
// asked the program for with the same two arguments.
RenderOptions mode_of(GlyphMode glyphs, bool true_color) {
    return RenderOptions{glyphs, true_color ? ColorMode::kTrueColor : ColorMode::kIndexed, false};
}

// ICANON is the terminal's line editing. While it is set, input is held back until Enter, so its
// absence shows that the program has taken the terminal over.
bool in_raw_mode(const PtyTerminal& pty) {
    return (pty.modes().c_lflag & ICANON) == 0;
}

// ---- The screen ----

TEST_F(TerminalE2e, ScreenEqualsTheConsoleGrid) {
    struct ScreenCase {
        const char* script;
        GlyphMode glyphs;
        bool true_color;
        int columns, rows;
        const char* why;
    };
    const ScreenCase cases[] = {
        {"glyphs", GlyphMode::kUtf8, false, 80, 25, "every glyph and colour pair, UTF-8"},
        {"glyphs", GlyphMode::kCp437, false, 80, 25, "every glyph and colour pair, CP437 bytes"},
        {"glyphs", GlyphMode::kUtf8, true, 80, 25, "every glyph and colour pair, VGA palette"},
        {"glyphs", GlyphMode::kCp437, true, 80, 25, "CP437 bytes and the VGA palette"},
        {"scroll", GlyphMode::kUtf8, false, 80, 25, "scrolling, full rows, the last cell"},
        {"scroll", GlyphMode::kCp437, false, 80, 25, "scrolling in CP437 bytes"},
        {"frames", GlyphMode::kUtf8, false, 80, 25, "many small frames, a clear between"},
        {"frames", GlyphMode::kCp437, true, 80, 25, "many small frames, CP437, VGA palette"},
        {"glyphs", GlyphMode::kUtf8, false, 100, 30, "a larger terminal: black beyond"},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(std::string(c.why) + " (" + c.script + ")");
        PtyOptions o = options(c.glyphs, c.true_color);
        o.columns = c.columns;
        o.rows = c.rows;
        // Each driver counts its grids from 1 again, so the last case's file would pass for this
        // one's before the new driver had drawn anything.
        std::filesystem::remove(grid_path());
        const auto pty = start_driver(c.script, o);
        // Grid 1 is written when the script has finished drawing and the key loop starts, so this
        // compares the final picture and not a frame halfway.
        EXPECT_EQ(expect_screen_shows_dump(*pty, 1, mode_of(c.glyphs, c.true_color)), "");
        // Matters for the 100 by 30 case, where the terminal has cells outside the 80 by 25
        // picture.
        EXPECT_EQ(check_black_beyond_screen(pty->screen()), "");
        if (std::string_view(c.script) == "scroll") {
            // The script writes character 7 once, and that must come out as a bell and not as a
            // glyph.
            EXPECT_GE(pty->screen().bells(), 1);
        }
    }
}

TEST_F(TerminalE2e, LargeUpdatesAreSynchronizedWhereTheTerminalSaysItCan) {
    for (bool announce : {false, true}) {
        SCOPED_TRACE(announce ? "the terminal has mode 2026" : "the terminal lacks it");
        PtyOptions o = options();
        o.announce_synchronized_output = announce;
        std::filesystem::remove(grid_path());
        const auto pty = start_driver("glyphs", o);
        EXPECT_EQ(expect_screen_shows_dump(*pty, 1, mode_of(GlyphMode::kUtf8, false)), "");
        // The first paint goes out before any answer can have come; a whole repaint after it
        // is one synchronized update where the terminal said it has them.
        pty->resize(100, 30);
        // A resize makes the driver read no key and so write no new grid. With no dump number to
        // wait for, the test waits for the output to fall silent instead.
        pty->wait_quiet(100, kWaitMs);
        const std::string& out = pty->output();
        // Each whole paint clears the terminal first, so the first clear marks the first paint and
        // the second marks the repaint after the resize. They serve as the landmarks for the order
        // checks below.
        const std::size_t first = out.find("\x1b[2J");
        const std::size_t second = out.find("\x1b[2J", first + 1);
        ASSERT_NE(second, std::string::npos) << "the resize repaints whole";
        // Searching backwards from the first clear finds a begin mark only at or before it, so
        // nothing found means that the first paint was not inside an update.
        EXPECT_EQ(out.rfind("\x1b[?2026h", first), std::string::npos)
            << "the first paint waits for no answer";
        const std::size_t begin = out.find("\x1b[?2026h");
        if (announce) {
            // If the begin mark is missing altogether, `begin` is npos, the largest value, and
            // this comparison fails as it should.
            EXPECT_LT(begin, second) << "the repaint begins the update";
            EXPECT_NE(out.find("\x1b[?2026l", second), std::string::npos) << "and ends it";
        } else {
            EXPECT_EQ(begin, std::string::npos) << "never sent to a terminal that lacks it";
        }
    }
}

TEST_F(TerminalE2e, SmallWindowShowsANoticeUntilItIsLargeEnough) {
    const auto pty = start_driver("glyphs", options());
    const RenderOptions mode = mode_of(GlyphMode::kUtf8, false);
    ASSERT_EQ(expect_screen_shows_dump(*pty, 1, mode), "");

    // Too small both ways: the console needs 80 columns and 25 rows.
    pty->resize(60, 20);
    const auto notice_shown = [&] {
        return pty->screen().row_text(1).find("Please make this window") != std::string::npos;
    };
    EXPECT_TRUE(pty->wait_until(notice_shown, kWaitMs)) << pty->screen().row_text(1);
    // Keys typed under the notice would go where the person cannot see: dropped, one bell.
    pty->send("xx");
    EXPECT_TRUE(pty->wait_until([&] { return pty->screen().bells() >= 1; }, kWaitMs));
    // The wait above stops at the first bell. This pause gives a second one, for the second x,
    // time to show up before the count is checked.
    pty->wait_quiet(100, 1000);
    EXPECT_EQ(pty->screen().bells(), 1);
    EXPECT_TRUE(notice_shown()) << "nothing of the screen is drawn over the notice";

    pty->resize(100, 30);
    // Grid 1 is still the current one if both x keys were dropped. Since a later grid would pass
    // too, it is the key log at the end that proves the dropping.
    EXPECT_EQ(expect_screen_shows_dump(*pty, 1, mode), "") << "repainted whole when large";
    EXPECT_EQ(check_black_beyond_screen(pty->screen()), "");
    // Exactly the console's size, the smallest window in which the picture has room.
    pty->resize(80, 25);
    pty->send("y");
    // Grid 2 is dumped after the y has been logged and echoed as "121 ", so once it shows, the key
    // log is complete and can be compared.
    EXPECT_EQ(expect_screen_shows_dump(*pty, 2, mode), "");
    EXPECT_EQ(logged_keys(), (Keys{'y'})) << "only the key typed on the screen reached it";
}

// Ending under the notice: what follows (the shell's prompt) starts on a line of its own.
TEST_F(TerminalE2e, EndingUnderTheNoticeLeavesAFreshLine) {
    const auto pty = start_driver("glyphs", options());
    ASSERT_EQ(expect_screen_shows_dump(*pty, 1, mode_of(GlyphMode::kUtf8, false)), "");
    pty->resize(30, 10);
    const auto notice_shown = [&] {
        return pty->screen().row_text(1).find("Please make this") != std::string::npos;
    };
    ASSERT_TRUE(pty->wait_until(notice_shown, kWaitMs));
    pty->send("\x03");
    const std::optional<int> status = pty->wait_exit(kWaitMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    EXPECT_EQ(pty->screen().cursor_x(), 1);
    EXPECT_GT(pty->screen().cursor_y(), 2) << "below the notice's lines";
    // The search for anything but a blank in the cursor's row must find nothing, so the row is
    // empty over its whole width.
    EXPECT_EQ(pty->screen().row_text(pty->screen().cursor_y()).find_first_not_of(' '),
              std::string::npos)
        << "on an empty line";
}

// Under a job-control shell: Ctrl-Z stops the program with the terminal given back, and
// after "fg" it takes raw mode again and repaints the screen whole.
TEST_F(TerminalE2e, CtrlZSuspendsAndResumeRepaints) {
    // "set -m" turns on job control, which a shell running a script lacks: the driver gets a
    // process group of its own, and Ctrl-Z stops it while the shell goes on to the next command.
    // "stty -g" prints the modes as one line, so the states before and during the stop can be
    // compared as text. The "fg" at the end brings the driver back.
    const std::string dir = dir_.string();
    const std::string script = "exec 2>&1; set -m; stty -g > " + dir + "/before; " +
                               DAREROD_DRIVER + " glyphs; stty -g > " + dir +
                               "/stopped; echo STOPPED; fg";
    // Without the user's startup files, the shell runs just the script. The driver inherits the
    // grid and key log paths from the shell's environment.
    PtyTerminal shell({"/bin/bash", "--norc", "--noprofile", "-c", script}, options());
    const RenderOptions mode = mode_of(GlyphMode::kUtf8, false);
    ASSERT_EQ(expect_screen_shows_dump(shell, 1, mode), "");

    shell.send("\x1a");
    // The shell creates the file before stty writes to it, so both a missing and an empty file
    // read as "not yet".
    const auto stopped_modes = [&] {
        std::ifstream in(dir_ / "stopped");
        std::string modes;
        std::getline(in, modes);
        return modes;
    };
    ASSERT_TRUE(shell.wait_until([&] { return !stopped_modes().empty(); }, kWaitMs))
        << "the program stopped and the shell went on";
    std::ifstream before(dir_ / "before");
    std::string before_modes;
    std::getline(before, before_modes);
    EXPECT_EQ(stopped_modes(), before_modes) << "the terminal was given back while stopped";

    // True once the shell's text is gone from the 25 rows and the picture equals the grid again.
    // The check above has already seen a dump, and the rename replaces it whole, so read_dump()
    // has a value here.
    const auto repainted = [&] {
        for (int y = 1; y <= kScreenRows; ++y)
            if (shell.screen().row_text(y).find("STOPPED") != std::string::npos) return false;
        return compare_screen(shell.screen(), read_dump()->cells, read_dump()->cursor_x,
                              read_dump()->cursor_y, mode)
            .empty();
    };
    // The screen still shows the program until the shell writes over it: only after that
    // does a screen like the program's prove a repaint.
    EXPECT_TRUE(shell.wait_until(
        [&] { return shell.output().find("STOPPED") != std::string::npos; }, kWaitMs))
        << "the shell had the screen";
    EXPECT_TRUE(shell.wait_until(repainted, kWaitMs)) << "repainted whole after fg";
    EXPECT_TRUE(in_raw_mode(shell));
    shell.send("z");
    // Grid 2 follows the z, so this shows that input and drawing both work after the resume.
    EXPECT_EQ(expect_screen_shows_dump(shell, 2, mode), "") << "and it goes on as before";
    EXPECT_EQ(logged_keys(), Keys{'z'}) << "Ctrl-Z is no key";
}

// ---- Keys ----

TEST_F(TerminalE2e, KeysArriveAsDosKeyBytes) {
    // `bytes` is what a terminal sends and `keys` what the program must read. A special key
    // arrives as two bytes, a 0 and then its code, so Up is 0, 72. A view made from a literal ends
    // at its first zero byte, so no case here can send one.
    struct KeyCase {
        std::string_view bytes;
        Keys keys;
        const char* why;
    };
    // The literal for Alt-x and Alt-a is in two pieces because "\x1ba" would be read as one longer
    // hex escape. One case may hold several keys: "\x1bOA\x1bOB" must give 0, 72, 0, 80, in that
    // order and with nothing between.
    const KeyCase cases[] = {
        {"\x1b[A\x1b[B\x1b[D\x1b[C", {0, 72, 0, 80, 0, 75, 0, 77}, "arrows, CSI form"},
        {"\x1bOA\x1bOB", {0, 72, 0, 80}, "arrows, SS3 form"},
        {"\x1b[1;5A\x1b[1;3D", {0, 141, 0, 155}, "ctrl-up, alt-left"},
        {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {0, 71, 0, 79, 0, 71, 0, 79}, "home and end"},
        {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0, 73, 0, 81, 0, 82, 0, 83}, "pgup pgdn ins del"},
        {"\x1bOP\x1b[15~\x1b[21~", {0, 59, 0, 63, 0, 68}, "F1 F5 F10"},
        {"\x1b[23~\x1b[24~", {0, 133, 0, 134}, "F11 F12"},
        {"\x7f\x08\r\n\t", {8, 8, 13, 10, 9}, "backspace both ways, enter, ctrl-J, tab"},
        {"\x1bx\x1b"
         "a",
         {0, 45, 0, 30},
         "alt-x, alt-a"},
        {"\xc3\xa9\xc3\xab\xc2\xb0", {130, 137, 248}, "é ë °"},
        {"\x1b[99~\x1b[<0;3;4M!", {'!'}, "unknown sequences swallowed whole"},
        {"\x1b[1;2R\x1b[1;3R",
         {0, 86, 0, 106},
         "Shift-F3, Alt-F3: keys once the probe is answered"},
    };
    const auto pty = start_driver("keys", options());
    // One driver serves every case. The wait matters most for the last: "\x1b[1;2R" has the same
    // form as a terminal's report that the cursor is at row 1, column 2, and counts as Shift-F3
    // only when no such answer is due.
    ASSERT_TRUE(ready_for_keys(*pty));
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(keys_for(*pty, c.bytes), c.keys);
    }
}

TEST_F(TerminalE2e, PastedParagraphArrivesWholeAndInOrder) {
    const auto pty = start_driver("keys", options());
    ASSERT_TRUE(ready_for_keys(*pty));
    std::string paragraph;
    Keys expected;
    // Each word carries its number, so a lost, doubled or swapped stretch shows in the comparison.
    // The loop ends with the word that brings the text to 3000 bytes or more.
    for (int i = 0; paragraph.size() < 3000; ++i) {
        const std::string word = "w\xc3\xa9rd" + std::to_string(i) + " ";  // "wérd17 "
        paragraph += word;
        // Builds the expected keys byte by byte. Plain ASCII stands for itself, the lead byte 0xc3
        // adds nothing, and 0xa9 adds 130, the code page's é. So "wérd0 " is 7 bytes but 6 keys:
        // 119, 130, 114, 100, 48, 32.
        for (char ch : word)
            if (static_cast<std::uint8_t>(ch) < 0x80)
                expected.push_back(static_cast<std::uint8_t>(ch));
            else if (static_cast<std::uint8_t>(ch) == 0xa9)
                expected.push_back(130);
    }
    EXPECT_EQ(keys_for(*pty, paragraph), expected);
}

TEST_F(TerminalE2e, SequenceSplitAcrossWritesIsStillOneKey) {
    const auto pty = start_driver("keys", options());
    ASSERT_TRUE(ready_for_keys(*pty));
    struct SplitCase {
        std::string_view first, second;
        Keys keys;
        const char* why;
    };
    const SplitCase cases[] = {
        {"\x1b", "[A", {0, 72}, "split right after the Esc"},
        {"\x1b[1;", "5A", {0, 141}, "split inside the parameters"},
        {"\xc3", "\xa9", {130}, "a UTF-8 character split"},
    };
    // The split must come within the lone Esc's wait; on a machine so loaded that the test
    // itself took longer between the two writes, the try proves nothing and is made again.
    constexpr auto kMostGap = std::chrono::milliseconds(kLoneEscWaitMs * 3 / 4);
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.why);
        bool tried = false;
        // Tries again only after a slow attempt that gave the wrong keys. A quick one with wrong
        // keys fails the test at once.
        for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
            // Taken before the first part goes out, since keys_for is called after both parts and
            // would count from too late.
            const std::size_t before = logged_keys().size();
            const auto start = std::chrono::steady_clock::now();
            pty->send(c.first);
            pty->pump(2);  // the driver reads the first part alone
            pty->send(c.second);
            // Covers both sends and the pause between them, the longest that the driver can have
            // been kept waiting by this side.
            const auto gap = std::chrono::steady_clock::now() - start;
            // Sends nothing more than the sentinel and collects the keys logged since `before`.
            const Keys keys = keys_for(*pty, "", before);
            // On a slow try the Esc may have counted by itself, so that the first case would read
            // 27, '[', 'A' instead of 0, 72. A slow try that still gave the right keys is
            // accepted.
            if (gap > kMostGap && keys != c.keys) continue;  // a slow try proves nothing
            EXPECT_EQ(keys, c.keys);
            tried = true;
        }
        EXPECT_TRUE(tried) << "every try was slower than the Esc's wait";
    }
}

TEST_F(TerminalE2e, LoneEscIsTheEscKeyAfterAShortWait) {
    const auto pty = start_driver("keys", options());
    ASSERT_TRUE(ready_for_keys(*pty));
    // The clock starts before the send, so the time measured also holds the delivery and this
    // test's own polling, and the upper limit has to leave room for them.
    const auto sent = std::chrono::steady_clock::now();
    pty->send("\x1b");
    ASSERT_TRUE(pty->wait_until([&] { return !logged_keys().empty(); }, kWaitMs));
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(logged_keys(), (Keys{27}));
    EXPECT_GE(waited, std::chrono::milliseconds(kLoneEscWaitMs - 5)) << "it waited for more";
    EXPECT_LT(waited, 600ms) << "and not for long";
}

TEST_F(TerminalE2e, CharacterCodePage437LacksRingsTheBell) {
    const auto pty = start_driver("keys", options());
    ASSERT_TRUE(ready_for_keys(*pty));
    // The sentinel must be the first key to arrive, so none of the three bytes was passed on by
    // itself.
    EXPECT_EQ(keys_for(*pty, "\xe2\x82\xac"), Keys{}) << "the euro sign is no key";
    // keys_for returns as soon as the sentinel is logged, when the bell may still be on its way,
    // so it gets a wait of its own.
    EXPECT_TRUE(pty->wait_until([&] { return pty->screen().bells() >= 1; }, kWaitMs));
}

// Ctrl-C is the console's Ctrl-Break: "^C" and a line end at the console's cursor, status
// 255. Then the cursor goes to the line below the screen, so that the shell's prompt stands
// under the picture; the "^C", visible where the console wrote it, is not written again. In a
// window taller than the screen nothing scrolls.
TEST_F(TerminalE2e, CtrlCIsTheConsolesCtrlBreakAndEndsBelowTheScreen) {
    // With five rows to spare below the picture, the cursor can move down without scrolling, and
    // the echoed keys stay on row 1.
    PtyOptions tall = options();
    tall.rows = 30;
    const auto pty = start_driver("keys", tall);
    ASSERT_TRUE(ready_for_keys(*pty));
    pty->send("ab");
    // Both keys have to be read before Ctrl-C is sent, as the row checked below expects their
    // echo.
    ASSERT_TRUE(pty->wait_until([&] { return logged_keys().size() == 2; }, kWaitMs));
    pty->send("\x03");
    const std::optional<int> status = pty->wait_exit(kWaitMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
    const testing::Emulator& screen = pty->screen();
    // rfind from position 0 asks whether the row begins with the text. The driver echoes each key
    // as a number three wide and a blank, so a and b give " 97  98 " and the mark follows in
    // column 9.
    EXPECT_EQ(screen.row_text(1).rfind(" 97  98 ^C", 0), 0u) << "\"^C\" after the keys\n"
                                                             << testing::screen_text(screen);
    // Counts the rows that hold the mark, so a second copy on another row is noticed.
    int marks = 0;
    for (int y = 1; y <= screen.rows(); ++y)
        marks += screen.row_text(y).find("^C") != std::string::npos ? 1 : 0;
    EXPECT_EQ(marks, 1) << "shown once";
    EXPECT_EQ(screen.cursor_x(), 1);
    EXPECT_EQ(screen.cursor_y(), 26) << "on the line below the screen";
    EXPECT_TRUE(testing::same_modes(pty->modes(), pty->initial_modes()));
}

// ---- Endings ----

struct EndingCase {
    bool program;  // the real darerod, else the driver with `script`
    const char* script;
    const char* keys;     // sent once the screen is up, or null
    int signal_number;    // sent once the screen is up, or 0
    int exit_status;      // the status expected, or -1
    int ended_by_signal;  // the signal expected to end it, or 0
    const char* why;
};

TEST_F(TerminalE2e, TerminalIsGivenBackOnEveryWayOut) {
    const EndingCase cases[] = {
        {true, nullptr, "\x1b", 0, 0, 0, "the program's normal end: Esc, the closing"},
        {true, nullptr, nullptr, SIGTERM, -1, SIGTERM, "SIGTERM"},
        {true, nullptr, nullptr, SIGHUP, 161, 0, "SIGHUP to a terminal still there: a hang-up"},
        {true, nullptr, nullptr, SIGSEGV, -1, SIGSEGV, "SIGSEGV sent"},
        {true, nullptr, nullptr, SIGQUIT, -1, SIGQUIT, "SIGQUIT"},
        {false, "crash", "x", 0, -1, SIGABRT, "abort()"},
        {false, "segv", "x", 0, -1, SIGSEGV, "a write to a page that may not be touched"},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv = {DAREROD_PROGRAM};
        if (!c.program) argv = {DAREROD_DRIVER, c.script};
        PtyTerminal pty(argv, options());
        // Raw mode and some output together show that the program has taken the terminal and begun
        // to paint. Sent earlier, a signal could end it before there was anything to give back.
        ASSERT_TRUE(
            pty.wait_until([&] { return in_raw_mode(pty) && pty.output_size() > 20; }, kWaitMs));
        // The menu is animated and may not fall silent, so the second number limits the wait.
        pty.wait_quiet(50, 1000);
        // The crash and segv scripts wait for a key after drawing, so their x is what sets off the
        // fault.
        if (c.keys) pty.send(c.keys);
        if (c.signal_number) pty.signal(c.signal_number);
        // The longer limit is for the Esc case, which plays the whole closing sequence first.
        const std::optional<int> status = pty.wait_exit(kEndingWaitMs);
        ASSERT_TRUE(status.has_value()) << "it ended";
        if (c.exit_status >= 0) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_status) << *status;
        }
        if (c.ended_by_signal) {
            // The process must really die of the signal, as its parent would see it; an exit with
            // some status would not do, even with the terminal restored.
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.ended_by_signal) << *status;
        }
        EXPECT_TRUE(testing::same_modes(pty.modes(), pty.initial_modes()))
            << testing::describe_modes(pty.modes()) << " instead of "
            << testing::describe_modes(pty.initial_modes());
        const std::string& out = pty.output();
        // Here the restoring sequence has to appear somewhere in the output; its place is not
        // checked.
        EXPECT_NE(out.rfind(kRestoreTerminal), std::string::npos) << "colours, autowrap, cursor";
    }
}

TEST_F(TerminalE2e, HangUpEndsTheProgramPromptly) {
    struct HangUpCase {
        bool program;  // the real darerod in its menu, else the driver waiting for a key
        bool nohup;
        const char* why;
    };
    const HangUpCase cases[] = {
        {false, false, "waiting for a key: SIGHUP ends it as a hang-up (161)"},
        {false, true, "waiting for a key, SIGHUP ignored: the failing read ends it (161)"},
        {true, true, "animating, SIGHUP ignored: a failing read or write ends it (161, 160)"},
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.why);
        PtyOptions o = options();
        // Decides which path is tested: with SIGHUP ignored, the program can learn of the loss
        // only from a read or write that fails.
        o.ignore_hangup = c.nohup;
        std::filesystem::remove(grid_path());
        PtyTerminal pty(c.program ? std::vector<std::string>{DAREROD_PROGRAM}
                                  : std::vector<std::string>{DAREROD_DRIVER, "keys"},
                        o);
        ASSERT_TRUE(
            pty.wait_until([&] { return in_raw_mode(pty) && pty.output_size() > 20; }, kWaitMs));
        pty.wait_quiet(50, 500);
        pty.hang_up();
        const std::optional<int> status = pty.wait_exit(kWaitMs);
        ASSERT_TRUE(status.has_value()) << "it ended, without spinning";
        if (!c.program) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 161) << *status;
        } else {
            EXPECT_TRUE(WIFEXITED(*status) &&
                        (WEXITSTATUS(*status) == 160 || WEXITSTATUS(*status) == 161))
                << *status;
        }
    }
}

// Runs the program with standard input and output as given, no terminal anywhere.
struct PlainRun {
    // On Linux, -1 decodes as neither an exit nor a death by signal, so it stands for "not yet
    // collected" in the check after the wait loop.
    int status = -1;
    std::string out, err;
};

PlainRun run_without_terminal(bool input_from_null) {
    int out[2], err[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    EXPECT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The parent keeps in[1] open until the run is over, so the piped input is open but
        // silent; reading /dev/null meets the end of input at once. The two cases cover both
        // kinds.
        const int input = input_from_null ? open("/dev/null", O_RDONLY) : in[0];
        dup2(input, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl(DAREROD_PROGRAM, DAREROD_PROGRAM, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers copied from the test process,
        // and 127 differs from the status 1 that the test expects, so a program that could not be
        // started is not mistaken for one that refused.
        _exit(127);
    }
    // The parent must give up its copies of the write ends, or the read loops below would wait for
    // an end of file that cannot come while it holds them itself.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    PlainRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Polls instead of blocking, so that a program that hangs fails the test and does not stall
    // it. The output is read after the child has ended, so it has to fit in the pipe's buffer,
    // which a one-line message does.
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &run.status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(5ms);
    }
    // The status is still -1, so the deadline passed. The child is killed and then waited for,
    // which leaves no zombie and a status that says SIGKILL, and the test's check for a normal
    // exit fails.
    if (!WIFEXITED(run.status) && !WIFSIGNALED(run.status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &run.status, 0);
    }
    char bytes[4096];
    for (ssize_t n; (n = read(out[0], bytes, sizeof bytes)) > 0;)
        run.out.append(bytes, static_cast<std::size_t>(n));
    for (ssize_t n; (n = read(err[0], bytes, sizeof bytes)) > 0;)
        run.err.append(bytes, static_cast<std::size_t>(n));
    close(out[0]);
    close(err[0]);
    close(in[1]);
    return run;
}

// A plain TEST, since nothing here needs a directory. It has its own suite name because GoogleTest
// does not allow TEST and TEST_F in the same suite.
TEST(TerminalE2eWithout, NoTerminalIsOneLineAndAFailingStatus) {
    for (bool input_from_null : {true, false}) {
        SCOPED_TRACE(input_from_null ? "input from /dev/null" : "input from a pipe");
        const PlainRun run = run_without_terminal(input_from_null);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
        EXPECT_EQ(run.out, "") << "no escape codes into a pipe";
        // Needed for the next check: with an empty string, find gives npos and size() - 1 wraps
        // round to the same value, so "one line" would hold for no output at all.
        ASSERT_FALSE(run.err.empty());
        // The first line end must be the last character, which means exactly one line, and a
        // finished one.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_NE(run.err.find("terminal"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace darerod
