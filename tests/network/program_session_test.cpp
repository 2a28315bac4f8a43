// The whole program on the network device in a forked child, a telnet caller's client on the
// other end of a socketpair: the board's limits run out (in milliseconds here), the caller
// hangs up in a form, stops reading, or floods the line with commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "menu/menu.hpp"
#include "network/network_device.hpp"
#include "support/child_process.hpp"
#include "support/telnet_client.hpp"
#include "support/temp_dir.hpp"
#include "terminal/render.hpp"

namespace darerod {
namespace {

using testing::ChildProcess;
using testing::describe;
using testing::exited_with;
using testing::expected_cell;
using testing::TelnetClient;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 5000;  // the most one step may take, even under the sanitizers
constexpr int kHangUpStatus = 161;
constexpr int kStallLimitMs = 500;  // the minute of a caller who reads nothing, made short
const RenderOptions kCp437{GlyphMode::kCp437, ColorMode::kIndexed};
const std::string kDown = "\x1b[B";

class ProgramOnSocket : public TempDirTest {
  protected:
    // The program as a telnet service on a socketpair, in the test's directory.
    // Its standard error goes to a pipe of the test's.
    void start(const NetworkConfig& base = {}) {
        int ends[2], errors[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
        program = std::make_unique<ChildProcess>([&]() -> int {
            close(ends[0]);
            dup2(errors[1], STDERR_FILENO);
            NetworkConfig config = base;
            config.socket_fd = ends[1];
            run_on_socket(run_program, config);
        });
        close(ends[1]);
        close(errors[1]);
        errors_ = errors[0];
        client = std::make_unique<TelnetClient>(ends[0], testing::TelnetClientOptions{});
        ASSERT_TRUE(client->wait_until([&] { return highlighted(1); }, kWaitMs)) << screen_text();
    }
    bool highlighted(int item) const {
        return describe(client->screen().cell(53, 2 * item + 9)) ==
               describe(expected_cell(Cell{' ', 0x40}, kCp437));
    }
    bool row_has(int y, std::string_view text) const {
        return client->screen().row_text(y).find(text) != std::string::npos;
    }
    std::string screen_text() const {
        std::string s;
        for (int y = 1; y <= 25; ++y)
            s += client->screen().row_text(y) + "\n";
        return s;
    }
    // Into the coder form, its first answer begun.
    void begin_coder_form() {
        client->type(kDown + "\r");
        ASSERT_TRUE(client->wait_until([&] { return row_has(6, "Coder Application"); }, kWaitMs))
            << screen_text();
        client->type("Zor");
        ASSERT_TRUE(client->wait_until([&] { return row_has(8, "Zor"); }, kWaitMs))
            << screen_text();
    }
    std::optional<testing::ChildEnd> wait_exit() {
        client->wait_closed(kWaitMs);
        client->hang_up();  // the program waits a while for its caller to close too
        return program->wait_exit(kWaitMs);
    }

    // What the program wrote on standard error, once it has ended.
    std::string error_output() {
        std::string text;
        char bytes[4096];
        for (ssize_t n; (n = read(errors_, bytes, sizeof bytes)) > 0;)
            text.append(bytes, static_cast<std::size_t>(n));
        close(errors_);
        errors_ = -1;
        return text;
    }
    void TearDown() override {
        if (errors_ >= 0) close(errors_);
        TempDirTest::TearDown();
    }

    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<TelnetClient> client;
    int errors_ = -1;
};

TEST_F(ProgramOnSocket, LimitEndsTheSessionWithItsLineAndWritesNoFile) {
    struct LimitCase {
        SessionLimits limits;
        std::string_view message;
        bool keep_typing;  // a key every 50 ms, so that only the time left can run out
        const char* why;
    };
    const LimitCase cases[] = {
        // Longer than the menu's half second after Enter, when nobody types.
        {{0, 800}, kIdleMessage, false, "nothing typed for the idle limit"},
        {{2000, 0}, kTimeUpMessage, true, "the caller's time runs out while typing"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.why);
        NetworkConfig config;
        config.limits = c.limits;
        start(config);
        begin_coder_form();
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!client->closed() && c.keep_typing && Clock::now() < deadline) {
            client->type("x\b");
            client->pump(50);
        }
        const auto end = wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(exited_with(end->status, 0)) << end->status;
        // The line ends with a line end, which scrolls the screen up a row: the caller's
        // client goes on below it.
        EXPECT_TRUE(row_has(24, c.message)) << screen_text();
        EXPECT_EQ(client->screen().cursor_y(), 25);
        EXPECT_EQ(client->screen().cursor_x(), 1);
        EXPECT_TRUE(row_has(7, "Zor")) << "the form stays as it was, above the line";
        EXPECT_EQ(entries(), std::vector<std::string>{}) << "a form not finished writes nothing";
    }
}

// Before the first key the idle limit is a shorter one: a caller who never presses a key is
// ended at it, one who has pressed a key only at the idle limit.
TEST_F(ProgramOnSocket, NoKeySinceTheMenuEndsAtTheFirstKeyLimitAKeyLiftsIt) {
    constexpr int kFirstKeyMs = 600;
    constexpr int kIdleMs = 6000;
    for (bool press : {false, true}) {
        SCOPED_TRACE(press ? "a key pressed" : "no key");
        NetworkConfig config;
        config.limits.idle_ms = kIdleMs;
        config.limits.first_key_ms = kFirstKeyMs;
        const Clock::time_point started = Clock::now();  // the limit starts after this
        start(config);
        if (press) {
            client->type(kDown);
            ASSERT_TRUE(client->wait_until([&] { return highlighted(2); }, kWaitMs));
        }
        client->wait_closed(kFirstKeyMs + 1500);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        if (press) {
            EXPECT_FALSE(client->closed()) << "ended " << took << " ms after the start";
            client->hang_up();
            program->wait_exit(kWaitMs);
            continue;
        }
        ASSERT_TRUE(client->closed()) << "still open " << took << " ms after the start";
        EXPECT_GE(took, kFirstKeyMs);
        EXPECT_TRUE(row_has(24, kIdleMessage)) << screen_text();
        const auto end = wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(exited_with(end->status, 0)) << end->status;
        EXPECT_TRUE(error_output().ends_with(", idle\n"));
    }
}

// Every way a session ends but a hang-up gives the caller's terminal back as the tty's
// restore does, the cursor below what was shown; every way leaves one line on standard error,
// which tells how it ended and never an answer.
TEST_F(ProgramOnSocket, EveryEndingGivesTheTerminalBackAndLeavesOneLogLine) {
    // The rest of a coder application after begin_coder_form's "Zor".
    const std::string kCoderRest = std::string("ro\rAnn Bell\r555-0142\r19\rSweden\rLund\r") +
                                   "ZiNK\rC, asm\r6\rUSR\r486DX2/66\r4\rI code demos.\r\r";
    struct EndingCase {
        bool in_form;          // the keys are typed in the coder form, else on the menu
        std::string keys;      // typed once the menu (or the form) shows
        std::int64_t idle_ms;  // the idle limit; 0: none
        bool hang_up;          // the caller closes after the keys
        int status;
        std::string_view logged;  // how the line ends
        int cursor_row;           // where the caller's cursor stands at the end; 0: anywhere
        const char* why;
    };
    // clang-format off
    const EndingCase cases[] = {
        /* in form, keys, idle ms, hang-up, status, the line's end, cursor row; then why */
        {false, "\x1b",                      0,   false, 0,   ", left from the menu\n", 24,
         "Esc: the closing screen"},
        {false, "\x03",                      0,   false, 255, ", Ctrl-C\n", 25,
         "Ctrl-C: below the screen, after its \"^C\" line"},
        {false, "\r\x1b\x1b",                0,   false, 0,   ", abandoned, left from the menu\n", 24,
         "a form left with Esc"},
        {true,  kCoderRest + "A\x82\r\x1b",  0,   false, 0,
         ", report \"A\\x82-code.app\", left from the menu\n", 24,
         "an application, its initials' byte escaped"},
        {true,  kCoderRest + "A/B\r",        0,   false, 3,   ", run-time error 3\n", 0,
         "initials with a slash"},
        {false, "\r",                        800, false, 0,   ", abandoned, idle\n", 25,
         "idle in a form"},
        {true,  "",                          0,   true,  kHangUpStatus, ", abandoned, hung up\n", 0,
         "a hang-up in a form"},
    };
    // clang-format on
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.why);
        NetworkConfig config;
        config.limits.idle_ms = c.idle_ms;
        start(config);
        if (c.in_form) begin_coder_form();
        client->type(c.keys);
        if (c.hang_up) {
            client->pump(200);
            client->hang_up();
            ASSERT_TRUE(program->wait_exit(kWaitMs).has_value());
        } else {
            const auto end = wait_exit();
            ASSERT_TRUE(end.has_value());
            EXPECT_TRUE(exited_with(end->status, c.status)) << end->status;
            const std::string& data = client->data();
            EXPECT_TRUE(data.ends_with(kRestoreTerminal)) << "the restore comes last";
            if (c.cursor_row > 0) {
                EXPECT_EQ(client->screen().cursor_y(), c.cursor_row);
                EXPECT_EQ(client->screen().cursor_x(), 1);
            }
        }
        const std::string log = error_output();
        EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
        EXPECT_TRUE(
            log.starts_with("darerod: caller a local socket, terminal \"ansi-bbs\", "
                            "80x25, CP437, "))
            << log;
        EXPECT_TRUE(log.ends_with(c.logged)) << log;
        EXPECT_EQ(log.find("Ann Bell"), std::string::npos) << "no answer";
        EXPECT_EQ(log.find("demos"), std::string::npos) << "no essay";
    }
}

TEST_F(ProgramOnSocket, HangUpInAFormLeavesTheEarlierReportAlone) {
    const std::string earlier = "an earlier application\r\n";
    write_plain("AB-code.app", earlier);
    start();
    begin_coder_form();
    client->type("\rAnn Bell\r555-0142\r");
    ASSERT_TRUE(client->wait_until([&] { return row_has(10, "555-0142"); }, kWaitMs))
        << screen_text();
    client->hang_up();
    const auto end = program->wait_exit(kWaitMs);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, kHangUpStatus)) << end->status;
    EXPECT_EQ(entries(), std::vector<std::string>{"AB-code.app"}) << "no new or temporary file";
    EXPECT_EQ(read_file("AB-code.app"), earlier);
}

// The menu animates on for a caller who has stopped reading, until the stall limit.
TEST_F(ProgramOnSocket, CallerWhoStopsReadingEndsAsAHangUp) {
    NetworkConfig config;
    config.stall_limit_ms = kStallLimitMs;
    start(config);
    const Clock::time_point stopped = Clock::now();
    const std::int64_t resident_before = program->resident_kib();
    std::this_thread::sleep_for(std::chrono::milliseconds(kStallLimitMs / 2));
    EXPECT_TRUE(program->running()) << "not before the limit";
    EXPECT_LT(program->resident_kib() - resident_before, 1024) << "frames coalesce";
    const auto end = program->wait_exit(kWaitMs);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, kHangUpStatus)) << end->status;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count(),
              kStallLimitMs);
}

TEST_F(ProgramOnSocket, FloodInTheMenuLeavesItWorking) {
    start();
    std::string flood;
    for (int i = 0; i < 100'000; ++i)
        flood += "\xFF\xF1\xFF\xFD\x63\xFF\xFA\x18\x01\xFF\xF0";  // NOP, DO 99, SB TTYPE SEND
    flood += "\xFF\xFA\x1F" + std::string(1'000'000, '\xFF');     // a subnegotiation of IACs
    flood += "\xF0\xFF\xF0";                                      // IAC IAC SE, then IAC SE
    const std::int64_t resident_before = program->resident_kib();
    ASSERT_EQ(client->send_raw(flood, 30'000), flood.size());
    client->type(kDown);
    EXPECT_TRUE(client->wait_until([&] { return highlighted(2); }, kWaitMs)) << screen_text();
    EXPECT_LT(program->resident_kib() - resident_before, 1024);
    client->type("\x1b");
    const auto end = wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, 0)) << end->status;
}

}  // namespace
}  // namespace darerod
