// The real darerod --door32 as a bulletin board starts it: over a caller's TCP connection the
// board hands down (nothing negotiated, code page 437, every 255 doubled), at the board's own
// console on a pty, and each bad drop file answered with one line and status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/expected.hpp"
#include "support/pty_terminal.hpp"
#include "support/telnet_client.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

using testing::ChildProcess;
using testing::compare_screen;
using testing::compare_with_menu;
using testing::exited_with;
using testing::TelnetClient;

constexpr int kWaitMs = 5000;         // the most one step may take, even under the sanitizers
constexpr int kEndingWaitMs = 15000;  // the closing sequence alone takes three seconds
constexpr int kHandle = 7;            // where the board leaves the caller's socket
const RenderOptions kCp437{GlyphMode::kCp437, ColorMode::kIndexed};

// A DOOR32.SYS: comm type, handle, baud, board, user record, names, security, minutes left,
// emulation, node.
std::string door32(const std::string& comm, const std::string& handle,
                   const std::string& minutes = "60", const std::string& emulation = "1") {
    return comm + "\r\n" + handle + "\r\n38400\r\nZiNK BBS 1.0\r\n17\r\nAnn Bell\r\nZorro\r\n" +
           "20\r\n" + minutes + "\r\n" + emulation + "\r\n1\r\n";
}

class DoorE2e : public TempDirTest {};

TEST_F(DoorE2e, TelnetDoorSendsCp437WithoutNegotiatingAndDoublesIac) {
    write_plain("DOOR32.SYS", door32("2", std::to_string(kHandle)));
    const testing::LoopbackConnection c = testing::connect_loopback();
    ChildProcess program({DAREROD_PROGRAM, "--door32", "DOOR32.SYS"}, {{c.served, kHandle}});
    close(c.served);
    TelnetClient client(c.caller, {});
    ASSERT_TRUE(client.wait_until(
        [&] { return compare_with_menu(client.screen(), kCp437).empty(); }, kWaitMs))
        << compare_with_menu(client.screen(), kCp437) << program.error_output();

    // A 255 typed (IAC IAC from the board) comes back as IAC IAC: one no-break space.
    client.type("\x1b[B\r\xFFZ");
    const Console typed = testing::screen_after(std::string("\0P\r", 3) + "\xFFZ");
    EXPECT_TRUE(client.wait_until(
        [&] {
            return compare_screen(client.screen(), typed.cells, typed.cursor_x, typed.cursor_y,
                                  kCp437)
                .empty();
        },
        kWaitMs))
        << compare_screen(client.screen(), typed.cells, typed.cursor_x, typed.cursor_y, kCp437);
    EXPECT_NE(client.data().find("\xFFZ"), std::string::npos);
    EXPECT_GT(testing::repeats_after_probe(client.data()), 0u)
        << "the probe answered through the board's connection: the form's runs as REP";
    EXPECT_EQ(client.commands(), "") << "no offers, and every 255 of the output doubled";

    // The caller drops the line: the door ends as a hang-up.
    client.hang_up();
    const auto end = program.wait_exit(kWaitMs);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, 161)) << end->status;
}

// The board goes on with its caller after the door: the door leaves the connection open and
// its socket as it found it (blocking, as the board's copy of the descriptor expects).
TEST_F(DoorE2e, DoorThatEndsHandsTheConnectionBackToTheBoard) {
    write_plain("DOOR32.SYS", door32("2", std::to_string(kHandle)));
    const testing::LoopbackConnection c = testing::connect_loopback();
    const int board_flags = fcntl(c.served, F_GETFL);
    ChildProcess program({DAREROD_PROGRAM, "--door32", "DOOR32.SYS"}, {{c.served, kHandle}});
    TelnetClient client(c.caller, {});
    ASSERT_TRUE(client.wait_until(
        [&] { return compare_with_menu(client.screen(), kCp437).empty(); }, kWaitMs));
    client.type("\x1b");
    const auto end = program.wait_exit(kEndingWaitMs);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, 0)) << end->status;

    EXPECT_EQ(fcntl(c.served, F_GETFL), board_flags) << "the socket's flags as the board set them";
    client.pump(200);
    EXPECT_TRUE(client.data().ends_with(kRestoreTerminal))
        << "the caller's terminal given back for the board: colours, autowrap, cursor";
    sockaddr_in caller{};
    socklen_t size = sizeof caller;
    getsockname(c.caller, reinterpret_cast<sockaddr*>(&caller), &size);
    const std::string log = program.error_output();
    const std::string head = "darerod: caller 127.0.0.1 port " +
                             std::to_string(ntohs(caller.sin_port)) +
                             ", terminal unknown, size not told, CP437, ";
    EXPECT_TRUE(log.starts_with(head)) << log << "the board negotiated: no type, no size";
    EXPECT_TRUE(log.ends_with(" s, left from the menu\n")) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
    EXPECT_FALSE(client.closed()) << "the caller is still connected";
    constexpr std::string_view kBoard = "back at the board";
    ASSERT_EQ(write(c.served, kBoard.data(), kBoard.size()), static_cast<ssize_t>(kBoard.size()));
    EXPECT_TRUE(client.wait_until([&] { return client.data().find(kBoard) != std::string::npos; },
                                  kWaitMs));
    close(c.served);
}

TEST_F(DoorE2e, LocalDoorRunsOnTheTerminal) {
    write_plain("DOOR32.SYS", door32("0", "0"));
    testing::PtyTerminal pty({DAREROD_PROGRAM, "--door32", "DOOR32.SYS"}, testing::PtyOptions{});
    const RenderOptions utf8{GlyphMode::kUtf8, ColorMode::kIndexed};
    ASSERT_TRUE(
        pty.wait_until([&] { return compare_with_menu(pty.screen(), utf8).empty(); }, kWaitMs))
        << compare_with_menu(pty.screen(), utf8) << pty.error_output();
    pty.send("\x1b");
    const auto status = pty.wait_exit(kEndingWaitMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exited_with(*status, 0)) << *status;
}

TEST_F(DoorE2e, BadDropFileIsOneLineAndStatusOne) {
    struct BadCase {
        const char* contents;  // null: no file at all
        const char* says;      // in the line, after the file's name
        bool socket;           // the handle is a connected socket, else a pipe
        const char* why;
    };
    const std::string h = std::to_string(kHandle);
    const std::string ascii = door32("2", h, "60", "0");
    const std::string serial = door32("1", h);
    const std::string bad_minutes = door32("2", h, "lots");
    const std::string not_socket = door32("2", h);
    const BadCase cases[] = {
        {nullptr, ": No such file or directory", true, "missing file"},
        {"2\r\n7\r\n", " line 3: missing: the file ends after line 2 of 11", true, "short file"},
        {bad_minutes.c_str(), " line 9: the time left is not a number", true, "bad number"},
        {serial.c_str(), " line 1: comm type 1 (serial) is not supported", true, "serial line"},
        {ascii.c_str(), " line 10: the caller's terminal is plain ASCII", true, "ASCII emulation"},
        {not_socket.c_str(), " line 2: the socket handle 7 is not a connected stream socket", false,
         "the handle is a pipe"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove("DOOR32.SYS");
        if (c.contents) write_plain("DOOR32.SYS", c.contents);
        int ends[2];
        ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                           : pipe2(ends, O_CLOEXEC),
                  0);
        ChildProcess program({DAREROD_PROGRAM, "--door32", "DOOR32.SYS"}, {{ends[0], kHandle}});
        close(ends[0]);
        close(ends[1]);
        const auto end = program.wait_exit(kWaitMs);
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(exited_with(end->status, 1)) << end->status;
        const std::string err = program.error_output();
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        EXPECT_EQ(err.rfind(std::string("darerod: DOOR32.SYS") + c.says, 0), 0u) << err;
    }
}

}  // namespace
}  // namespace darerod
