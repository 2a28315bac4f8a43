// The whole program on the network device in a forked child, a telnet caller's client on the
// other end of a socketpair: the board's limits run out (in milliseconds here), the caller
// hangs up in a form, stops reading, or floods the line with commands.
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
    void start(const NetworkConfig& base = {}) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        program = std::make_unique<ChildProcess>([&]() -> int {
            close(ends[0]);
            NetworkConfig config = base;
            config.socket_fd = ends[1];
            run_on_socket(run_program, config);
        });
        close(ends[1]);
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

    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<TelnetClient> client;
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
