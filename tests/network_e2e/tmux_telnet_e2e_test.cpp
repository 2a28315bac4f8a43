// A person's telnet session: Debian's telnet client in a private tmux server, connected to
// darerod --telnet through systemd's socket activator, one program per connection as inetd
// starts it. The menu checked cell by cell, then a coder application typed down to the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/child_process.hpp"
#include "support/expected.hpp"
#include "support/telnet_service.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

using testing::command_output;
using testing::describe;
using testing::Emulator;
using testing::expected_cell;

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 8000;  // the most one step may take, even under the sanitizers
const RenderOptions kUtf8{GlyphMode::kUtf8, ColorMode::kIndexed};
constexpr std::string_view kClosedByServer = "Connection closed by foreign host.";

// Empty when tmux's pane holds the glyphs of `cells`, row by row (blanks at a row's end are
// not kept by tmux).
std::string compare_glyphs(const std::vector<std::string>& pane, const CellGrid& cells) {
    for (int row = 1; row <= kScreenRows; ++row) {
        std::string want;
        for (int column = 1; column <= kScreenColumns; ++column)
            want += testing::utf8_of(
                expected_cell(cells[static_cast<std::size_t>(cell_index(column, row))], kUtf8)
                    .glyph);
        while (!want.empty() && want.back() == ' ')
            want.pop_back();
        std::string got = static_cast<std::size_t>(row) <= pane.size()
                              ? pane[static_cast<std::size_t>(row) - 1]
                              : "";
        while (!got.empty() && got.back() == ' ')
            got.pop_back();
        if (got != want)
            return "pane row " + std::to_string(row) + ": " + got + "\n expected: " + want;
    }
    return "";
}

// Where the bytes from..end stop being whole UTF-8 characters: the emulator is fed no half
// of one, since the rest is still on its way.
std::size_t whole_characters(const std::string& bytes, std::size_t from, std::size_t end) {
    std::size_t lead = end;
    while (lead > from && end - lead < 4 &&
           (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead == from) return end;
    const auto first = static_cast<unsigned char>(bytes[lead - 1]);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return end - (lead - 1) < length ? lead - 1 : end;
}

class TmuxTelnetE2e : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        static std::atomic<int> sessions{0};
        server_ = "darerod-telnet-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
    }
    void TearDown() override {
        if (tmux_started_) tmux({"kill-server"});
        service_.reset();
        TempDirTest::TearDown();
    }

    // The activator listening on a free port, then the client in tmux connected to it.
    void start() {
        service_ = std::make_unique<testing::TelnetService>(SOCKET_ACTIVATE_PROGRAM,
                                                            DAREROD_PROGRAM, kWaitMs);
        ASSERT_TRUE(service_->listening()) << service_->error_output();
        // The client waits until every byte it writes goes to the pipe as well.
        pipe_file_ = dir_ / "pane.bytes";
        const std::string go = server_ + "-go";
        tmux({"new-session", "-d", "-x", "80", "-y", "25",
              std::string(TMUX_PROGRAM) + " -L " + server_ + " wait-for " + go + " && exec " +
                  TELNET_PROGRAM + " 127.0.0.1 " + std::to_string(service_->port())});
        tmux_started_ = true;
        tmux({"set-option", "-g", "remain-on-exit", "on"});
        tmux({"pipe-pane", "-t", "0", "-o", "cat >> '" + pipe_file_.string() + "'"});
        tmux({"wait-for", "-S", go});
    }

    std::string tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {TMUX_PROGRAM, "-u", "-f", "/dev/null", "-L", server_});
        return command_output(args);
    }

    // What the pane shows: its glyphs as tmux holds them, and every byte the telnet client
    // wrote to it in an emulator of our own, for the colours and the cursor (tmux's own copy
    // keeps no colour for the blanks an erase made).
    void capture() {
        pane_.clear();
        std::istringstream in(tmux({"capture-pane", "-p"}));
        for (std::string line; std::getline(in, line);)
            pane_.push_back(line);
        piped_ = read_file(pipe_file_);
        // What the client says once the program has closed the connection is not the
        // program's: the emulator shows the program's screen as it left it.
        std::size_t end = std::min(piped_.find(kClosedByServer), piped_.size());
        while (end > fed_ && (piped_[end - 1] == '\r' || piped_[end - 1] == '\n'))
            --end;
        end = whole_characters(piped_, fed_, end);
        if (end > fed_) screen_->feed(std::string_view(piped_).substr(fed_, end - fed_));
        fed_ = std::max(fed_, end);
    }
    // Empty when the pane shows `cells` and the cursor, both in tmux and in the emulator.
    std::string differences(const CellGrid& cells, int x, int y) const {
        const std::string glyphs = compare_glyphs(pane_, cells);
        return glyphs.empty() ? compare_screen(*screen_, cells, x, y, kUtf8) : glyphs;
    }
    std::string emulated_differences(const Console& c) const {
        return compare_screen(*screen_, c.cells, c.cursor_x, c.cursor_y, kUtf8);
    }
    // The two views are taken a moment apart, so each may show a different frame.
    std::string menu_differences() const {
        const std::string emulated = testing::compare_with_menu(*screen_, kUtf8);
        if (!emulated.empty()) return "the client's bytes: " + emulated;
        for (const FrameShot& f : testing::menu_frames())
            if (compare_glyphs(pane_, f.cells).empty()) return "";
        return compare_glyphs(pane_, testing::menu_frames().front().cells);
    }
    bool wait_for(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            capture();
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool shows(int x, int y, Cell cell) const {
        return describe(screen_->cell(x, y)) == describe(expected_cell(cell, kUtf8));
    }
    bool highlighted(int item) const { return shows(53, 2 * item + 9, Cell{' ', 0x40}); }
    bool row_has(int y, const std::string& text) const {
        return screen_->row_text(y).find(text) != std::string::npos;
    }
    std::string screen_text() const {
        std::string s;
        for (int y = 1; y <= 25; ++y)
            s += screen_->row_text(y) + "\n";
        return s;
    }
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args = {"send-keys", "-t", "0"};
        args.insert(args.end(), names.begin(), names.end());
        tmux(args);
    }
    void text(const std::string& literal) { tmux({"send-keys", "-t", "0", "-l", literal}); }

    std::string server_;
    bool tmux_started_ = false;
    std::unique_ptr<testing::TelnetService> service_;
    std::filesystem::path pipe_file_;
    std::string piped_;    // every byte the client wrote to the pane so far
    std::size_t fed_ = 0;  // of them, fed to the emulator
    std::vector<std::string> pane_;
    std::unique_ptr<Emulator> screen_ = std::make_unique<Emulator>(80, 25, GlyphMode::kUtf8);
};

TEST_F(TmuxTelnetE2e, MenuThroughTheTelnetClientIsTheProgramsOwn) {
    start();
    ASSERT_TRUE(wait_for([&] { return menu_differences().empty(); }))
        << menu_differences() << screen_text();
    keys({"Escape"});
    const Console closing = testing::screen_after("\x1b");
    // The client's own last lines scroll tmux's copy of the closing screen: the bytes show it.
    EXPECT_TRUE(wait_for([&] { return emulated_differences(closing).empty(); }))
        << emulated_differences(closing);
    EXPECT_TRUE(wait_for([&] { return piped_.find(kClosedByServer) != std::string::npos; }))
        << "the program closed the connection";
}

TEST_F(TmuxTelnetE2e, CoderApplicationTypedThroughTheTelnetClient) {
    // The real name holds "é", typed in UTF-8 (the client names a Unicode terminal).
    const char* answers[] = {"Zorro",     "Ren\xC3\xA9\x65 Bell",
                             "555-0142",  "19",
                             "Sweden",    "Lund",
                             "ZiNK",      "C, Pascal, asm",
                             "6",         "USR 16.8k HST",
                             "486DX2/66", "4"};
    start();
    ASSERT_TRUE(wait_for([&] { return highlighted(1); })) << screen_text();
    keys({"Down"});
    ASSERT_TRUE(wait_for([&] { return highlighted(2); })) << screen_text();
    keys({"Up"});
    ASSERT_TRUE(wait_for([&] { return highlighted(1) && !highlighted(2); })) << screen_text();
    keys({"Down"});
    ASSERT_TRUE(wait_for([&] { return highlighted(2); })) << screen_text();
    keys({"Enter"});
    ASSERT_TRUE(wait_for([&] { return row_has(6, "Coder Application"); })) << screen_text();
    for (const char* answer : answers) {
        text(answer);
        keys({"Enter"});
    }
    text("I code demos.");
    keys({"Enter", "Enter"});
    ASSERT_TRUE(wait_for([&] { return row_has(18, "Enter your alias initials"); }))
        << screen_text();
    text("AB");
    keys({"Enter"});
    ASSERT_TRUE(wait_for([&] { return highlighted(2) && std::filesystem::exists("AB-code.app"); }))
        << screen_text();

    std::string dos_keys = std::string("\0P\0H\0P\r", 7);
    for (std::string answer : answers) {
        if (const auto at = answer.find("\xC3\xA9"); at != std::string::npos)
            answer.replace(at, 2, "\x82");
        dos_keys += answer + "\r";
    }
    dos_keys += "I code demos.\r\rAB\r";
    const std::string written = read_file("AB-code.app");
    EXPECT_NE(written.find("Ren\x82\x65 Bell"), std::string::npos) << "é stored as byte 130";
    EXPECT_EQ(written, testing::report_after(dos_keys, "AB-code.app"));
}

}  // namespace
}  // namespace darerod
