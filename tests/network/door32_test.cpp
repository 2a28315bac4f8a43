// The DOOR32.SYS reader on real files in a temporary directory: good files with either line
// end, every fault with its exact message, and the socket check on real descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "network/door32.hpp"
#include "support/temp_dir.hpp"

namespace darerod {
namespace {

constexpr const char* kPath = "DOOR32.SYS";

class Door32Test : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_.data()), 0);
    }
    void TearDown() override {
        ::close(pair_[0]);
        ::close(pair_[1]);
        TempDirTest::TearDown();
    }

    // The lines of a telnet caller's file, the board's socket being one end of a real pair.
    std::vector<std::string> good_lines() const {
        return {"2",     std::to_string(pair_[0]),
                "38400", "ZiNK BBS 1.0",
                "17",    "Jane Caller",
                "JC",    "20",
                "45",    "1",
                "3"};
    }

    static std::string joined(const std::vector<std::string>& lines, const char* end) {
        std::string out;
        for (const std::string& line : lines)
            out += line + end;
        return out;
    }

    struct Read {
        bool ok;
        DropFile file;
        std::string message;
    };
    static Read read(const char* path = kPath) {
        Read r{};
        std::array<char, 256> message{};
        r.ok = read_door32(path, r.file, message.data(), message.size());
        r.message = message.data();
        return r;
    }

    std::array<int, 2> pair_{-1, -1};
};

TEST_F(Door32Test, ReadsAGoodFileWithEitherLineEnd) {
    struct Case {
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {joined(good_lines(), "\n"), "LF"},
        {joined(good_lines(), "\r\n"), "CR LF"},
        {joined(good_lines(), "\r\n") + "extra line\r\nand more\r\n", "further lines ignored"},
        {joined(good_lines(), "\n").substr(0, joined(good_lines(), "\n").size() - 1),
         "the last line without its end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_plain(kPath, c.bytes);
        const Read r = read();
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.file.comm_type, CommType::kTelnet);
        EXPECT_EQ(r.file.handle, pair_[0]);
        EXPECT_EQ(r.file.minutes_left, 45);
        EXPECT_EQ(r.file.emulation, Emulation::kAnsi);
        EXPECT_EQ(r.file.node, 3);
    }
}

TEST_F(Door32Test, ReadsALocalCallerWhoseHandleIsNoSocket) {
    std::vector<std::string> lines = good_lines();
    lines[0] = "0";
    lines[1] = "0";
    lines[9] = "4";
    write_plain(kPath, joined(lines, "\r\n"));
    const Read r = read();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.file.comm_type, CommType::kLocal);
    EXPECT_EQ(r.file.emulation, Emulation::kMaxGfx);
}

TEST_F(Door32Test, NamesTheLineOfEachFault) {
    struct Case {
        int line;           // the line to replace, 1-11
        std::string value;  // what it holds instead
        std::string message;
        const char* why;
    };
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const std::string pipe_fd = std::to_string(pipe_ends[0]);
    const int closed = ::dup(pipe_ends[0]);
    ::close(closed);
    const std::string closed_fd = std::to_string(closed);
    const Case cases[] = {
        {1, "1",
         "darerod: DOOR32.SYS line 1: comm type 1 (serial) is not supported; run the "
         "door over telnet (2) or locally (0)",
         "a modem line"},
        {1, "3", "darerod: DOOR32.SYS line 1: the comm type 3 is out of range (0-2)",
         "no such comm type"},
        {1, "telnet", "darerod: DOOR32.SYS line 1: the comm type is not a number", "a word"},
        {1, "", "darerod: DOOR32.SYS line 1: the comm type is missing", "an empty line"},
        {2, "x5", "darerod: DOOR32.SYS line 2: the socket handle is not a number", "a word"},
        {2, "-1", "darerod: DOOR32.SYS line 2: the socket handle is not a number",
         "no sign allowed"},
        {2, "99999999999999999999",
         "darerod: DOOR32.SYS line 2: the socket handle 99999999999999999999 is out of range "
         "(0-2147483647)",
         "larger than any descriptor, and than 64 bits"},
        {2, pipe_fd,
         "darerod: DOOR32.SYS line 2: the socket handle " + pipe_fd +
             " is not a connected stream socket",
         "a pipe is no socket"},
        {2, closed_fd,
         "darerod: DOOR32.SYS line 2: the socket handle " + closed_fd +
             " is not a connected stream socket",
         "a closed descriptor"},
        {9, "1.5", "darerod: DOOR32.SYS line 9: the time left is not a number", "a fraction"},
        {9, "1000000",
         "darerod: DOOR32.SYS line 9: the time left 1000000 is out of range "
         "(0-999999)",
         "too much time"},
        {10, "0",
         "darerod: DOOR32.SYS line 10: the caller's terminal is plain ASCII "
         "(emulation 0); darerod needs ANSI",
         "no ANSI"},
        {10, "5", "darerod: DOOR32.SYS line 10: the emulation 5 is out of range (0-4)",
         "no such emulation"},
        {11, "65536",
         "darerod: DOOR32.SYS line 11: the node number 65536 is out of range "
         "(0-65535)",
         "node too large"},
        {11, "node 3", "darerod: DOOR32.SYS line 11: the node number is not a number",
         "a word before it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> lines = good_lines();
        lines[static_cast<std::size_t>(c.line - 1)] = c.value;
        write_plain(kPath, joined(lines, "\r\n"));
        DropFile untouched;
        untouched.node = 99;
        Read r{};
        r.file = untouched;
        std::array<char, 256> message{};
        r.ok = read_door32(kPath, r.file, message.data(), message.size());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(std::string(message.data()), c.message);
        EXPECT_EQ(r.file.node, 99) << "a failed read leaves the record alone";
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST_F(Door32Test, NamesTheFileWhenItCannotBeReadWhole) {
    struct Case {
        std::string bytes;  // written to DOOR32.SYS, or none for a missing file
        bool write;
        const char* path;
        std::string message;
        const char* why;
    };
    std::vector<std::string> seven = good_lines();
    seven.resize(7);
    std::vector<std::string> long_name = good_lines();
    long_name[5] = std::string(256, 'n');
    std::vector<std::string> longest = good_lines();
    longest[5] = std::string(255, 'n');
    std::filesystem::create_directory("folder");
    const Case cases[] = {
        {"", false, "missing.sys", "darerod: missing.sys: No such file or directory", "no file"},
        {"", false, "folder", "darerod: folder: Is a directory", "a directory cannot be read"},
        {"", true, kPath, "darerod: DOOR32.SYS line 1: missing: the file ends after line 0 of 11",
         "an empty file"},
        {joined(seven, "\n"), true, kPath,
         "darerod: DOOR32.SYS line 8: missing: the file ends after line 7 of 11",
         "fewer than 11 lines"},
        {joined(long_name, "\r\n"), true, kPath,
         "darerod: DOOR32.SYS line 6: longer than 255 bytes", "an overlong line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.write) write_plain(c.path, c.bytes);
        const Read r = read(c.path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
    write_plain(kPath, joined(longest, "\r\n"));
    EXPECT_TRUE(read().ok) << "255 bytes and CR LF is the longest line taken";
}

TEST_F(Door32Test, AShortMessageBufferGetsTheStartOfTheMessage) {
    write_plain(kPath, "2\r\n");
    std::array<char, 16> message{};
    DropFile file;
    EXPECT_FALSE(read_door32(kPath, file, message.data(), message.size()));
    EXPECT_EQ(std::string(message.data()), "darerod: DOOR32");
}

// ---- The socket check ----

TEST(ConnectedStreamSocket, TakesOnlyAStreamSocketWithAPeer) {
    std::array<int, 2> stream{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream.data()), 0);
    std::array<int, 2> datagram{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, datagram.data()), 0);
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(::pipe(pipe_ends.data()), 0);
    const int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    int closed = ::dup(pipe_ends[0]);
    ::close(closed);

    // A caller's real TCP connection over the loopback.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int caller = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    struct Case {
        int fd;
        bool connected;
        const char* why;
    };
    const Case cases[] = {
        {stream[0], true, "a Unix stream socket pair"},
        {accepted, true, "an accepted TCP connection"},
        {datagram[0], false, "a datagram socket"},
        {pipe_ends[0], false, "a pipe"},
        {closed, false, "a closed descriptor"},
        {unconnected, false, "a stream socket without a peer"},
        {listener, false, "a listening socket has no peer"},
        {-1, false, "no descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(is_connected_stream_socket(c.fd), c.connected);
    }
    for (int fd : {stream[0], stream[1], datagram[0], datagram[1], pipe_ends[0], pipe_ends[1],
                   unconnected, listener, caller, accepted})
        ::close(fd);
}

}  // namespace
}  // namespace darerod
