// The real darerod --telnet with a bulletin-board caller's client on the other end of its
// socket: code page 437 bytes into a real terminal emulator, every cell of the menu and of the
// closing screen checked, a 255 typed as IAC IAC, both forms of Enter, and window sizes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "console/screen_image.hpp"
#include "images/images.hpp"
#include "support/child_process.hpp"
#include "support/expected.hpp"
#include "support/telnet_client.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

using testing::ChildProcess;
using testing::compare_screen;
using testing::compare_with_menu;
using testing::exited_with;
using testing::TelnetClient;
using testing::TelnetClientOptions;

constexpr int kWaitMs = 5000;         // the most one step may take, even under the sanitizers
constexpr int kEndingWaitMs = 15000;  // the closing sequence alone takes three seconds
const RenderOptions kCp437{GlyphMode::kCp437, ColorMode::kIndexed};
const std::string kDown("\x1b[B");

class TelnetE2e : public TempDirTest {
  protected:
    // The program serving one caller on a socketpair (or a loopback TCP connection), as
    // inetd hands it a connection.
    void start(const TelnetClientOptions& options = {}, bool over_tcp = false) {
        int ends[2];
        if (over_tcp) {
            const testing::LoopbackConnection c = testing::connect_loopback();
            ends[0] = c.caller;
            ends[1] = c.served;
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        }
        program = std::make_unique<ChildProcess>(
            std::vector<std::string>{DAREROD_PROGRAM, "--telnet"},
            std::vector<std::pair<int, int>>{{ends[1], 0}, {ends[1], 1}});
        close(ends[1]);
        client = std::make_unique<TelnetClient>(ends[0], options);
    }
    bool shows_menu() const { return compare_with_menu(client->screen(), kCp437).empty(); }
    bool shows(const Console& c, const RenderOptions& mode = kCp437) const {
        return compare_screen(client->screen(), c.cells, c.cursor_x, c.cursor_y, mode).empty();
    }
    std::string screen_text() const {
        std::string s;
        for (int y = 1; y <= 25; ++y)
            s += client->screen().row_text(y) + "\n";
        return s;
    }
    void ends_with_status(int code) {
        EXPECT_TRUE(client->wait_closed(kEndingWaitMs));
        client->hang_up();  // the program reads on until its caller has closed too
        const auto end = program->wait_exit(kWaitMs);
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(exited_with(end->status, code)) << end->status;
    }

    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<TelnetClient> client;
};

TEST_F(TelnetE2e, Cp437ClientSeesEveryCellOfTheMenuAndTheClosingScreen) {
    start();
    ASSERT_TRUE(client->wait_until([&] { return shows_menu(); }, kWaitMs))
        << compare_with_menu(client->screen(), kCp437) << screen_text();
    // A code page 437 client acts on the bytes below 32: only the controls the program means
    // may come (escape sequences, the cursor moves CR, LF and BS, the bell), never a glyph.
    for (char c : client->data()) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 32 || b == '\x1b' || b == '\r' || b == '\n' || b == '\b' || b == '\a')
            << "control byte " << int{b};
    }
    EXPECT_EQ(client->data().find("\xE2\x96"), std::string::npos) << "no UTF-8 block glyphs";

    client->type("\x1b");
    CellGrid closing;
    closing.fill(Cell{' ', 0x08});
    decode_screen_image(closing, kClosingImage.bytes, kClosingImage.length, 0);
    const Console after_esc = testing::screen_after("\x1b");
    EXPECT_EQ(after_esc.cells, closing) << "the virtual device ends on the closing picture";
    ends_with_status(0);
    EXPECT_EQ(compare_screen(client->screen(), after_esc.cells, after_esc.cursor_x,
                             after_esc.cursor_y, kCp437),
              "");
}

// Whether every byte from 128 on belongs to a well-formed UTF-8 character.
bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (lead >= 0x80 && (lead < 0xC2 || lead > 0xF4)) return false;
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<std::uint8_t>(bytes[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

std::size_t count_of(std::string_view bytes, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find(part); at != std::string_view::npos;
         at = bytes.find(part, at + 1))
        ++n;
    return n;
}

// The first paint waits for the negotiation and the encoding probe's answer to settle (at
// most a second), then comes once, in the encoding the terminal's answer shows whatever its
// name, by the name only when the terminal answers nothing; REP follows only where the
// terminal answered the probe that it repeats. The emulator here decodes UTF-8 or shows each
// byte as its code page 437 glyph, and answers the probes as that terminal does.
TEST_F(TelnetE2e, EveryCallerGetsOnePaintInItsEncodingAndRepeatByTheProbe) {
    struct FirstPaintCase {
        const char* terminal_type;  // "" refuses TTYPE
        int columns;                // 0 refuses NAWS
        bool negotiates;            // false: the client answers no option at all
        bool answers;               // the terminal answers the probes
        bool honours_repeat;
        GlyphMode glyphs;  // the terminal's, and the paint's
        const char* why;
    };
    // clang-format off
    const FirstPaintCase cases[] = {
        /* name, columns, negotiates, answers, REP, glyphs; then why */
        {"xterm-256color", 80, true, true, true, GlyphMode::kUtf8, "as the web page answers"},
        {"XTERM-256COLOR", 80, true, true, false, GlyphMode::kUtf8,
         "Debian's telnet inside tmux: REP only of ASCII, so none"},
        {"rxvt-unicode-256color", 80, true, true, false, GlyphMode::kUtf8,
         "rxvt-unicode ignores REP"},
        {"MLTERM", 80, true, true, true, GlyphMode::kUtf8, "a name no list has, answering UTF-8"},
        {"vt100", 80, true, true, true, GlyphMode::kUtf8, "a VT name, answering UTF-8"},
        {"frobnitz-9000", 80, true, true, true, GlyphMode::kUtf8,
         "an unknown name, answering UTF-8"},
        {"ANSI-BBS", 80, true, true, true, GlyphMode::kCp437, "a bulletin-board client"},
        {"xterm", 80, true, true, true, GlyphMode::kCp437,
         "a Unicode name whose terminal shows bytes raw: the answer wins"},
        {"", 0, true, true, true, GlyphMode::kCp437, "both reports refused, answering CP437"},
        {"xterm", 80, false, true, true, GlyphMode::kCp437,
         "no option answered: CP437 by the answer, after a second"},
        {"xterm-256color", 80, true, false, true, GlyphMode::kUtf8,
         "no answer to the probes: the name decides"},
        {"ansi-bbs", 80, true, false, true, GlyphMode::kCp437, "no answer: the name decides"},
        {"", 0, true, false, true, GlyphMode::kCp437, "neither an answer nor a name: CP437"},
    };
    // clang-format on
    const Console coder_form = testing::screen_after(std::string("\0P\r", 3));
    for (const FirstPaintCase& c : cases) {
        SCOPED_TRACE(c.why);
        TelnetClientOptions options;
        options.terminal_type = c.terminal_type;
        options.columns = c.columns;
        options.negotiates = c.negotiates;
        options.answers_queries = c.answers;
        options.honours_repeat = c.honours_repeat;
        options.glyphs = c.glyphs;
        const auto started = std::chrono::steady_clock::now();
        start(options);
        const RenderOptions mode{c.glyphs, ColorMode::kIndexed};
        ASSERT_TRUE(client->wait_until(
            [&] { return compare_with_menu(client->screen(), mode).empty(); }, kWaitMs))
            << compare_with_menu(client->screen(), mode) << screen_text();
        EXPECT_EQ(count_of(client->data(), "\x1b[2J"), 1u) << "one paint";
        client->type(kDown + "\r");
        ASSERT_TRUE(client->wait_until([&] { return shows(coder_form, mode); }, kWaitMs))
            << "the coder form, every dot in place\n"
            << screen_text();
        const std::string& data = client->data();
        if (c.glyphs == GlyphMode::kUtf8) {
            EXPECT_TRUE(is_utf8(data)) << "no code page 437 byte ever";
        } else {
            EXPECT_EQ(data.find("\xE2\x96"), std::string::npos) << "no UTF-8 block glyph";
        }
        if (!c.negotiates) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900))
                << "it waited its second for answers";
        }
        if (c.honours_repeat && c.answers) {
            EXPECT_GT(testing::repeats_after_probe(data), 0u) << "the form's runs go out as REP";
        } else {
            EXPECT_EQ(testing::repeats_after_probe(data), 0u) << "no REP after the probe";
        }
        client->hang_up();
        program->wait_exit(kWaitMs);
    }
}

// The alias begins with a 255, sent as IAC IAC; Enter alternates between its two telnet
// forms, as a client that refused BINARY sends them. A doubled Enter or a lost 255 would
// shift every answer of the report.
TEST_F(TelnetE2e, ByteTwoFiftyFiveAndBothEntersReachTheReportAsTyped) {
    TelnetClientOptions nvt;
    nvt.binary = false;
    start(nvt);
    ASSERT_TRUE(client->wait_until([&] { return shows_menu(); }, kWaitMs)) << screen_text();
    client->type(kDown);
    client->type(std::string("\r\0", 2));
    client->type("\xFFZorro");
    const std::string dos_start = std::string("\0P\r", 3) + "\xFFZorro";
    const Console typed = testing::screen_after(dos_start);
    ASSERT_TRUE(client->wait_until([&] { return shows(typed); }, kWaitMs))
        << compare_screen(client->screen(), typed.cells, typed.cursor_x, typed.cursor_y, kCp437);
    int x = 0, y = 0;
    for (int i = 0; i < kScreenCells; ++i)
        if (typed.cells[static_cast<std::size_t>(i)].ch == 255) {
            x = i % kScreenColumns + 1;
            y = i / kScreenColumns + 1;
        }
    ASSERT_GT(x, 0) << "the alias field holds the 255";
    EXPECT_EQ(client->screen().cell(x, y).glyph, U'\u00A0') << "one no-break space";
    EXPECT_EQ(client->screen().cell(x + 1, y).glyph, U'Z');

    const char* answers[] = {"Ann Bell", "555-0142", "19",  "Sweden",    "Lund", "ZiNK",
                             "C, asm",   "6",        "USR", "486DX2/66", "4"};
    const std::string enters[] = {std::string("\r\0", 2), "\r\n"};
    std::string dos_keys = dos_start + "\r";
    client->type("\r\n");
    int n = 0;
    for (const char* answer : answers) {
        client->type(std::string(answer) + enters[n++ % 2]);
        dos_keys += std::string(answer) + "\r";
    }
    client->type("I code demos." + enters[0] + enters[1]);
    dos_keys += "I code demos.\r\r";
    ASSERT_TRUE(client->wait_until(
        [&] {
            return client->screen().row_text(18).find("Enter your alias initials") !=
                   std::string::npos;
        },
        kWaitMs))
        << screen_text();
    client->type("AB" + enters[1]);
    dos_keys += "AB\r";
    ASSERT_TRUE(
        client->wait_until([&] { return std::filesystem::exists("AB-code.app"); }, kWaitMs));
    client->type("\x1b");
    dos_keys += "\x1b";
    ends_with_status(0);
    const std::string written = read_file("AB-code.app");
    EXPECT_NE(written.find("\xFFZorro"), std::string::npos) << "the 255 as one byte";
    EXPECT_EQ(written, testing::report_after(dos_keys, "AB-code.app"));
}

// A client in binary mode sends Enter as a bare CR, and what follows it is a key of its own:
// a Ctrl-J or a Ctrl-@ typed after Enter, in the same segment or in one of its own a moment
// later, reaches the next field as it does on a terminal.
TEST_F(TelnetE2e, BinaryClientsCtrlJAndCtrlAtAfterEnterReachTheNextField) {
    start();
    ASSERT_TRUE(client->wait_until([&] { return shows_menu(); }, kWaitMs)) << screen_text();
    client->type(kDown + "\r");
    ASSERT_TRUE(client->wait_until(
        [&] { return client->screen().row_text(8).find("Handle [") != std::string::npos; },
        kWaitMs))
        << screen_text();
    const std::string nul(1, '\0');
    client->type("Zorro\r\nAnn Bell\r");
    client->pump(150);
    client->type(nul);
    client->pump(150);
    client->type("555-0142\r" + nul + "19\rSweden\rLund\rZiNK\rC, asm\r6\rUSR\r486DX2/66\r4\r");
    client->type("I code demos.\r\r");
    ASSERT_TRUE(client->wait_until(
        [&] {
            return client->screen().row_text(18).find("Enter your alias initials") !=
                   std::string::npos;
        },
        kWaitMs))
        << screen_text();
    client->type("AB\r");
    ASSERT_TRUE(
        client->wait_until([&] { return std::filesystem::exists("AB-code.app"); }, kWaitMs));
    client->type("\x1b");
    ends_with_status(0);
    // On the console Ctrl-J is byte 10 and Ctrl-@ the extended key 0 3.
    const std::string ctrl_at("\0\x03", 2);
    const std::string dos_keys = std::string("\0P\r", 3) + "Zorro\r\nAnn Bell\r" + ctrl_at +
                                 "555-0142\r" + ctrl_at +
                                 "19\rSweden\rLund\rZiNK\rC, asm\r6\rUSR\r486DX2/66\r4\r"
                                 "I code demos.\r\rAB\r\x1b";
    const std::string written = read_file("AB-code.app");
    EXPECT_NE(written.find("\nAnn Bell"), std::string::npos) << "the Ctrl-J in the real name";
    EXPECT_EQ(written, testing::report_after(dos_keys, "AB-code.app"));
}

// A caller who sends the rest of a form, the essay, the initials and Enter in one write and
// then hangs up has applied: the keys that arrived are taken to the end, the report is
// written, and the session ends as a hang-up. Whether the caller closes or resets, the
// program's first echo meets a connection that is gone.
TEST_F(TelnetE2e, ReportWhoseKeysAllArrivedBeforeAHangUpIsWritten) {
    const std::string rest =
        "Zorro\rAnn Bell\r555-0142\r19\rSweden\rLund\rZiNK\rC, asm\r6\r"
        "USR\r486DX2/66\r4\rI code demos.\rI want to learn.\r\rAB\r";
    const std::string expected =
        testing::report_after(std::string("\0P\r", 3) + rest, "AB-code.app");
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "then a reset (SO_LINGER 0)" : "then close()");
        std::filesystem::remove("AB-code.app");
        start({}, true);
        ASSERT_TRUE(client->wait_until([&] { return shows_menu(); }, kWaitMs)) << screen_text();
        client->type(kDown + "\r");
        ASSERT_TRUE(client->wait_until(
            [&] { return client->screen().row_text(8).find("Handle [") != std::string::npos; },
            kWaitMs))
            << screen_text();
        ASSERT_EQ(send(client->fd(), rest.data(), rest.size(), 0),
                  static_cast<ssize_t>(rest.size()));
        if (reset) {
            const linger at_once{1, 0};
            ASSERT_EQ(setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once), 0);
        }
        client->hang_up();
        const auto end = program->wait_exit(kWaitMs);
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(exited_with(end->status, 161)) << end->status;
        EXPECT_EQ(read_file("AB-code.app"), expected);
        const std::string log = program->error_output();
        EXPECT_TRUE(log.starts_with("darerod: caller 127.0.0.1 port ")) << log;
        EXPECT_TRUE(log.ends_with(", report \"AB-code.app\", hung up\n")) << log;
    }
}

// A client that tells its terminal type (and maybe its size) only after the first paint has
// gone out, a second after the offers: the screen is painted again once at most, and only when
// the glyphs or the size are not what the first paint was for. A repaint from code page 437 to
// UTF-8 shows every cell, whatever half character the first frame ended on.
TEST_F(TelnetE2e, LateTerminalTypeRepaintsOnceAndOnlyForAChange) {
    struct LateCase {
        const char* terminal_type;
        GlyphMode glyphs;  // the terminal's
        bool answers;      // the terminal answers the probes
        int columns;       // the size told late; 0: told at once, 80 x 25
        int rows;
        int paints;  // whole paints in all
        const char* why;
    };
    // clang-format off
    const LateCase cases[] = {
        /* name, glyphs, answers, late columns, rows, paints; then why */
        {"xterm-256color", GlyphMode::kUtf8,  false, 0,   0,  2,
         "no answer: the late name repaints once, in UTF-8"},
        {"xterm-256color", GlyphMode::kUtf8,  false, 80,  25, 2,
         "the late name and the same size together: one repaint"},
        {"xterm-256color", GlyphMode::kUtf8,  true,  80,  25, 1,
         "the answer decided: a late name and the same size change nothing"},
        {"ansi-bbs",       GlyphMode::kCp437, false, 80,  25, 1,
         "a late name that agrees with the paint, and the same size"},
        {"xterm-256color", GlyphMode::kUtf8,  true,  100, 30, 2,
         "a late size that differs: one repaint"},
    };
    // clang-format on
    const RenderOptions mode_of[] = {{GlyphMode::kUtf8, ColorMode::kIndexed},
                                     {GlyphMode::kCp437, ColorMode::kIndexed}};
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.why);
        TelnetClientOptions options;
        options.terminal_type = c.terminal_type;
        options.glyphs = c.glyphs;
        options.answers_queries = c.answers;
        options.hold_terminal_type = true;
        options.hold_window_size = c.columns > 0;
        if (c.columns > 0) {
            options.columns = c.columns;
            options.rows = c.rows;
        }
        // libvterm 0.1.4 loops for ever on REP after a broken UTF-8 character, which the REP
        // probe's code page 437 glyph is to it: this terminal ignores REP, as rxvt-unicode does.
        options.honours_repeat = false;
        start(options);
        ASSERT_TRUE(
            client->wait_until([&] { return count_of(client->data(), "\x1b[2J") >= 1; }, kWaitMs))
            << "the first paint, a second after the offers";
        client->send_terminal_type();
        client->send_window_size();
        const RenderOptions& mode = mode_of[c.glyphs == GlyphMode::kUtf8 ? 0 : 1];
        EXPECT_TRUE(client->wait_until(
            [&] { return compare_with_menu(client->screen(), mode).empty(); }, kWaitMs))
            << compare_with_menu(client->screen(), mode) << screen_text();
        client->pump(300);  // for a paint that should not come
        EXPECT_EQ(count_of(client->data(), "\x1b[2J"), static_cast<std::size_t>(c.paints));
        client->hang_up();
        program->wait_exit(kWaitMs);
    }
}

TEST_F(TelnetE2e, SmallWindowShowsTheNoticeAndTheRightSizeRepaints) {
    start();
    ASSERT_TRUE(client->wait_until([&] { return shows_menu(); }, kWaitMs)) << screen_text();
    client->resize(70, 20);
    const std::string notice = "Please make this window at least 80 columns wide and 25 rows high.";
    ASSERT_TRUE(client->wait_until(
        [&] { return client->screen().row_text(1, 70).rfind(notice, 0) == 0; }, kWaitMs))
        << screen_text();
    for (int y = 2; y <= 25; ++y)
        EXPECT_EQ(client->screen().row_text(y), std::string(80, ' ')) << "row " << y;
    client->resize(80, 25);
    EXPECT_TRUE(client->wait_until([&] { return shows_menu(); }, kWaitMs)) << screen_text();
}

}  // namespace
}  // namespace darerod
