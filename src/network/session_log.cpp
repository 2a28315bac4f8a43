// The session's log line, built in fixed storage with snprintf: nothing of what a caller sent
// reaches it unescaped, and it never runs past its buffer.
#include "network/session_log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <iterator>
#include <string_view>

namespace darerod {
namespace {

constexpr std::size_t kMostTerminalTypeShown = 40;

bool printable(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

// Appends to a line in fixed storage; whatever does not fit is cut off.
struct Line {
    char* out;
    std::size_t size;
    std::size_t used = 0;

    void add(std::string_view text) {
        for (char c : text)
            if (used + 1 < size) out[used++] = c;
        if (size > 0) out[used] = '\0';
    }
    // Between quotes, each byte as it is or as an escape.
    void add_quoted(std::string_view text) {
        add("\"");
        for (char c : text) {
            const auto b = static_cast<unsigned char>(c);
            char escaped[5];
            if (b == '"' || b == '\\') {
                std::snprintf(escaped, sizeof escaped, "\\%c", c);
            } else if (printable(b)) {
                std::snprintf(escaped, sizeof escaped, "%c", c);
            } else {
                std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            }
            add(escaped);
        }
        add("\"");
    }
    void add_number(long long n) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%lld", n);
        add(digits);
    }
};

// Only its printable ASCII, and at most 40 characters of that.
void add_terminal_type(Line& line, std::string_view name) {
    char kept[kMostTerminalTypeShown];
    std::size_t length = 0;
    for (char c : name)
        if (printable(static_cast<unsigned char>(c)) && length < sizeof kept) kept[length++] = c;
    if (length == 0) {
        line.add("terminal unknown");
        return;
    }
    line.add("terminal ");
    line.add_quoted(std::string_view(kept, length));
}

void add_outcome(Line& line, const SessionRecord& r) {
    if (r.reports == 1) {
        line.add(", report ");
    } else if (r.reports > 1) {
        line.add(", ");
        line.add_number(r.reports);
        line.add(" reports, the last ");
    }
    if (r.reports > 0) line.add_quoted(r.last_report);
    if (r.abandoned) line.add(", abandoned");
}

// clang-format off
// The words of each ending, in the order of SessionEnd.
constexpr std::string_view kEndingWords[] = {
    /* kEnded        */ "ended",
    /* kLeft         */ "left from the menu",
    /* kTimeUp       */ "time up",
    /* kIdle         */ "idle",
    /* kHungUp       */ "hung up",
    /* kBreak        */ "Ctrl-C",
    /* kRuntimeError */ "run-time error ",
    /* kProtocolError */ "protocol error ",
};
// clang-format on
static_assert(std::size(kEndingWords) == static_cast<std::size_t>(SessionEnd::kProtocolError) + 1);

void add_ending(Line& line, const SessionRecord& r) {
    line.add(kEndingWords[static_cast<std::size_t>(r.end)]);
    if (r.end == SessionEnd::kRuntimeError || r.end == SessionEnd::kProtocolError)
        line.add_number(r.error_number);
}

}  // namespace

void describe_peer(int fd, char* out, std::size_t size) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (size == 0) return;
    std::snprintf(out, size, "unknown");
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
    char address[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &in.sin_addr, address, sizeof address);
        port = ntohs(in.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        // A dual-stack listener (systemd's, by default) sees IPv4 callers as ::ffff:a.b.c.d:
        // shown as the IPv4 address they are.
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
            inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], address, sizeof address);
        else
            inet_ntop(AF_INET6, &in6.sin6_addr, address, sizeof address);
        port = ntohs(in6.sin6_port);
    } else if (peer.ss_family == AF_UNIX) {
        std::snprintf(out, size, "a local socket");
        return;
    } else {
        return;
    }
    std::snprintf(out, size, "%s port %d", address, port);
}

std::size_t format_session_line(const SessionRecord& r, char* out, std::size_t size) {
    Line line{out, size};
    line.add("darerod: caller ");
    line.add(r.caller[0] != '\0' ? r.caller : "unknown");
    line.add(", ");
    add_terminal_type(line, r.terminal_type);
    line.add(", ");
    if (r.columns > 0 && r.rows > 0) {
        line.add_number(r.columns);
        line.add("x");
        line.add_number(r.rows);
    } else {
        line.add("size not told");
    }
    line.add(r.utf8 ? ", UTF-8, " : ", CP437, ");
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%lld.%lld s",
                  static_cast<long long>(r.duration_ms / 1000),
                  static_cast<long long>(r.duration_ms % 1000 / 100));
    line.add(seconds);
    add_outcome(line, r);
    line.add(", ");
    add_ending(line, r);
    line.add("\n");
    return line.used;
}

}  // namespace darerod
