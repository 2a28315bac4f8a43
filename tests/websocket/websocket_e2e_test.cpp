// The real darerod --websocket with a visitor's page on the other end, as the page speaks to
// it: telnet inside WebSocket messages, a terminal named xterm-256color in UTF-8. Every cell
// of the menu in a real terminal emulator, a coder application whose report is the virtual
// device's byte for byte, the closing handshake at the end, fragmented text messages with
// pings between their fragments carrying the keys just as well, and keys sent just before a
// close still acted on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/expected.hpp"
#include "support/telnet_client.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_peer.hpp"

namespace darerod {
namespace {

using testing::ChildProcess;
using testing::compare_with_menu;
using testing::exited_with;
using testing::RelayOptions;
using testing::TelnetClient;
using testing::TelnetClientOptions;
using testing::WebSocketRelay;

constexpr int kWaitMs = 5000;         // the most one step may take, even under the sanitizers
constexpr int kEndingWaitMs = 15000;  // the closing sequence alone takes three seconds
constexpr int kHangUpStatus = 161;
const RenderOptions kUtf8{GlyphMode::kUtf8, ColorMode::kIndexed};

class WebSocketE2e : public TempDirTest {
  protected:
    void start(const RelayOptions& relay_options = {}) {
        int fd = -1;
        program = testing::start_connected({DAREROD_PROGRAM, "--websocket"}, fd);
        relay = std::make_unique<WebSocketRelay>(fd, relay_options);
        ASSERT_EQ(relay->response().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u)
            << relay->response();
        TelnetClientOptions options;
        options.terminal_type = "xterm-256color";  // as the page names itself
        options.glyphs = GlyphMode::kUtf8;
        client = std::make_unique<TelnetClient>(relay->plain_end(), options);
    }
    bool row_has(int y, std::string_view text) const {
        return client->screen().row_text(y).find(text) != std::string::npos;
    }
    std::string screen_text() const { return testing::screen_text(client->screen()); }
    void ends_with_status(int code) {
        const auto end = program->wait_exit(kEndingWaitMs);
        ASSERT_TRUE(end.has_value()) << "darerod still runs";
        EXPECT_TRUE(exited_with(end->status, code)) << end->status;
        relay->join();
        EXPECT_EQ(relay->faults(), "");
    }

    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<WebSocketRelay> relay;
    std::unique_ptr<TelnetClient> client;
};

TEST_F(WebSocketE2e, VisitorSeesTheMenuAppliesAndGetsTheReportByteForByte) {
    start();
    ASSERT_TRUE(client->wait_until(
        [&] { return compare_with_menu(client->screen(), kUtf8).empty(); }, kWaitMs))
        << compare_with_menu(client->screen(), kUtf8) << screen_text();
    client->type("\x1b[B\r");
    ASSERT_TRUE(client->wait_until([&] { return row_has(6, "Coder Application"); }, kWaitMs))
        << screen_text();
    const char* answers[] = {"Zorro", "Ann Bell", "555-0142", "19",  "Sweden",    "Lund",
                             "ZiNK",  "C, asm",   "6",        "USR", "486DX2/66", "4"};
    std::string keys = std::string("\0P\r", 3);
    for (const char* answer : answers) {
        client->type(std::string(answer) + "\r");
        keys += std::string(answer) + "\r";
    }
    client->type("I code demos.\r\r");
    keys += "I code demos.\r\r";
    ASSERT_TRUE(
        client->wait_until([&] { return row_has(18, "Enter your alias initials"); }, kWaitMs))
        << screen_text();
    client->type("AB\r");
    keys += "AB\r";
    ASSERT_TRUE(
        client->wait_until([&] { return std::filesystem::exists("AB-code.app"); }, kWaitMs));
    client->type("\x1b");
    keys += "\x1b";
    EXPECT_TRUE(client->wait_closed(kEndingWaitMs)) << "the program ends the session";
    ends_with_status(0);
    EXPECT_EQ(relay->close_code(), 1000) << "a close, 1000, after the last frame";
    EXPECT_EQ(read_file("AB-code.app"), testing::report_after(keys, "AB-code.app"));
}

TEST_F(WebSocketE2e, FragmentedTextMessagesWithPingsBetweenCarryTheKeys) {
    RelayOptions options;
    options.text = true;
    options.fragment = 1;
    start(options);
    ASSERT_TRUE(client->wait_until(
        [&] { return compare_with_menu(client->screen(), kUtf8).empty(); }, kWaitMs))
        << screen_text();
    client->type("\x1b[B\r");  // Down as one sequence in three fragments: not a lone Esc
    EXPECT_TRUE(client->wait_until([&] { return row_has(6, "Coder Application"); }, kWaitMs))
        << screen_text();
    client->hang_up();  // the page closes: close 1001, then the connection
    ends_with_status(kHangUpStatus);
    EXPECT_GT(relay->pongs(), 0);
    EXPECT_EQ(relay->close_code(), 1001) << "our going-away close echoed";
}

// The page sends the rest of the form and closes at once: the keys that came before its close
// are the program's, so the report is written, and then the session ends as a hang-up.
TEST_F(WebSocketE2e, KeysSentBeforeTheCloseStillWriteTheReport) {
    start();
    ASSERT_TRUE(client->wait_until(
        [&] { return compare_with_menu(client->screen(), kUtf8).empty(); }, kWaitMs))
        << screen_text();
    client->type("\x1b[B\r");
    ASSERT_TRUE(client->wait_until([&] { return row_has(8, "Handle ["); }, kWaitMs))
        << screen_text();
    const std::string rest =
        "Zorro\rAnn Bell\r555-0142\r19\rSweden\rLund\rZiNK\rC, asm\r6\r"
        "USR\r486DX2/66\r4\rI code demos.\r\rAB\r";
    client->type(rest);
    client->hang_up();
    ends_with_status(kHangUpStatus);
    EXPECT_EQ(relay->close_code(), 1001) << "our going-away close echoed";
    EXPECT_EQ(read_file("AB-code.app"),
              testing::report_after(std::string("\0P\r", 3) + rest, "AB-code.app"));
}

// A message over the road's 64 kB limit sent with the upgrade request, before the program has
// answered or painted, as five 16 kB fragments: the program reads on behind the keys it holds
// and answers close 1009 at once, not after the menu has taken them one a frame.
TEST_F(WebSocketE2e, OversizeMessageSentAsTheConnectionOpensGetsClose1009) {
    int fd = -1;
    program = testing::start_connected({DAREROD_PROGRAM, "--websocket"}, fd);
    testing::WebSocketPeer peer(fd);
    std::string message;
    for (int i = 0; i < 5; ++i)
        message += testing::client_frame(i == 0 ? 2 : 0, std::string(16 * 1024, 'x'), i == 4);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(peer.handshake(testing::upgrade_request() + message)
                  .rfind("HTTP/1.1 101 Switching Protocols\r\n", 0),
              0u);
    EXPECT_TRUE(peer.read_until([&] { return peer.close_code() != -1; }, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    EXPECT_EQ(peer.close_code(), 1009);
    EXPECT_TRUE(peer.wait_closed(kWaitMs)) << "the program closes its side after its close";
    peer.hang_up();
    const auto end = program->wait_exit(kWaitMs);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, kHangUpStatus)) << end->status;
}

}  // namespace
}  // namespace darerod
