// The sysop's log line: every field, every ending, and what a caller sent shown only safely.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "network/session_log.hpp"

namespace darerod {
namespace {

std::string line_of(const SessionRecord& r) {
    char line[2048];
    const std::size_t n = format_session_line(r, line, sizeof line);
    return std::string(line, n);
}

SessionRecord record(const char* terminal_type, const char* report = "") {
    SessionRecord r;
    std::snprintf(r.caller, sizeof r.caller, "192.0.2.7 port 51234");
    std::snprintf(r.terminal_type, sizeof r.terminal_type, "%s", terminal_type);
    std::snprintf(r.last_report, sizeof r.last_report, "%s", report);
    r.reports = report[0] != '\0' ? 1 : 0;
    r.columns = 80;
    r.rows = 25;
    r.utf8 = true;
    r.duration_ms = 65'432;
    return r;
}

TEST(SessionLog, OneLineWithEveryFieldAndEachEnding) {
    struct LineCase {
        SessionRecord record;
        std::string line;
        const char* why;
    };
    SessionRecord error = record("ansi-bbs");
    error.utf8 = false;
    error.end = SessionEnd::kRuntimeError;
    error.error_number = 101;
    SessionRecord several = record("xterm", "CD-ansi.app");
    several.reports = 3;
    several.end = SessionEnd::kLeft;
    SessionRecord abandoned = record("xterm");
    abandoned.abandoned = true;
    abandoned.end = SessionEnd::kIdle;
    SessionRecord untold = record("");
    untold.columns = untold.rows = 0;
    untold.end = SessionEnd::kHungUp;
    SessionRecord left = record("xterm-256color", "AB-code.app");
    left.end = SessionEnd::kLeft;
    SessionRecord time_up = record("xterm");
    time_up.end = SessionEnd::kTimeUp;
    SessionRecord interrupted = record("xterm");
    interrupted.end = SessionEnd::kBreak;
    SessionRecord broken = record("xterm");
    broken.end = SessionEnd::kProtocolError;
    broken.error_number = 1002;
    const std::string head = "darerod: caller 192.0.2.7 port 51234, terminal ";
    const LineCase cases[] = {
        {left,
         head + "\"xterm-256color\", 80x25, UTF-8, 65.4 s, report \"AB-code.app\", left from the "
                "menu\n",
         "an application, then leaving"},
        {several,
         head + "\"xterm\", 80x25, UTF-8, 65.4 s, 3 reports, the last \"CD-ansi.app\", left from "
                "the menu\n",
         "several applications"},
        {abandoned, head + "\"xterm\", 80x25, UTF-8, 65.4 s, abandoned, idle\n",
         "a form left unfinished"},
        {time_up, head + "\"xterm\", 80x25, UTF-8, 65.4 s, time up\n", "the board's time"},
        {interrupted, head + "\"xterm\", 80x25, UTF-8, 65.4 s, Ctrl-C\n", "Ctrl-C"},
        {untold,
         "darerod: caller 192.0.2.7 port 51234, terminal unknown, size not told, UTF-8, 65.4 s, "
         "hung up\n",
         "nothing told"},
        {error, head + "\"ansi-bbs\", 80x25, CP437, 65.4 s, run-time error 101\n", "an error"},
        {broken, head + "\"xterm\", 80x25, UTF-8, 65.4 s, protocol error 1002\n",
         "a web client's broken frame"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(line_of(c.record), c.line);
    }
}

// A terminal type is printable ASCII, 40 characters at most; a report's name (the initials)
// has every other byte escaped, so no byte a caller typed can act on the sysop's terminal.
TEST(SessionLog, WhatTheCallerSentIsShownSafely) {
    struct SafeCase {
        const char* terminal_type;
        const char* report;
        std::string shown;
        const char* why;
    };
    const SafeCase cases[] = {
        {"xt\x1b[2Jerm", "", "terminal \"xt[2Jerm\"", "control bytes dropped from the type"},
        {"a\"b\\c", "", "terminal \"a\\\"b\\\\c\"", "a quote and a backslash escaped"},
        {"0123456789012345678901234567890123456789ABCDEF", "",
         "terminal \"0123456789012345678901234567890123456789\",", "forty characters at most"},
        {"xterm", "A\x82\x1b\x07-code.app", "report \"A\\x82\\x1B\\x07-code.app\"",
         "initials of any bytes, escaped"},
        {"xterm", "\"\\-cour.app", "report \"\\\"\\\\-cour.app\"", "a quote in the initials"},
    };
    for (const SafeCase& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string line = line_of(record(c.terminal_type, c.report));
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
        for (char ch : line.substr(0, line.size() - 1))
            EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << "byte " << int{static_cast<unsigned char>(ch)};
    }
}

// A caller connected over IPv4 to a listener of `family` (IPv6 listens on both, as systemd's
// does): the served end's description and the caller's port. Empty when there is no such
// listener here.
std::pair<std::string, int> served_over_ipv4(int family) {
    const int listener = socket(family, SOCK_STREAM, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool v6 = family == AF_INET6;
    sockaddr* bound =
        v6 ? reinterpret_cast<sockaddr*>(&any) : reinterpret_cast<sockaddr*>(&loopback);
    socklen_t length = v6 ? sizeof any : sizeof loopback;
    if (listener < 0 || bind(listener, bound, length) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, bound, &length) != 0) {
        if (listener >= 0) close(listener);
        return {};
    }
    loopback.sin_port = v6 ? any.sin6_port : loopback.sin_port;
    const int caller = socket(AF_INET, SOCK_STREAM, 0);
    connect(caller, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    const int served = accept(listener, nullptr, nullptr);
    sockaddr_in from{};
    length = sizeof from;
    getsockname(caller, reinterpret_cast<sockaddr*>(&from), &length);
    char text[64];
    describe_peer(served, text, sizeof text);
    for (int fd : {listener, caller, served})
        close(fd);
    return {text, ntohs(from.sin_port)};
}

TEST(SessionLog, PeerIsTheCallersAddressAndPort) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char text[64];
    describe_peer(pair[0], text, sizeof text);
    EXPECT_STREQ(text, "a local socket");
    close(pair[0]);
    close(pair[1]);
    describe_peer(-1, text, sizeof text);
    EXPECT_STREQ(text, "unknown") << "no socket";

    const auto [v4, v4_port] = served_over_ipv4(AF_INET);
    EXPECT_EQ(v4, "127.0.0.1 port " + std::to_string(v4_port));
    const auto [mapped, mapped_port] = served_over_ipv4(AF_INET6);
    if (mapped.empty()) GTEST_SKIP() << "no IPv6 listener here";
    EXPECT_EQ(mapped, "127.0.0.1 port " + std::to_string(mapped_port))
        << "an IPv4 caller of a dual-stack listener, as its IPv4 address";
}

}  // namespace
}  // namespace darerod
