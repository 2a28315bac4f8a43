// The real darerod --websocket with a visitor's page on the other end, as the page speaks to
// it: telnet inside WebSocket messages, a terminal named xterm-256color in UTF-8. Every cell
// of the menu in a real terminal emulator, a coder application whose report is the virtual
// device's byte for byte, the closing handshake at the end, and fragmented text messages with
// pings between their fragments carrying the keys just as well.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace darerod
