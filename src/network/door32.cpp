// The DOOR32.SYS reader: the file is read with read(2) into fixed storage one line at a time,
// the numbers the program needs are checked as their lines come, and the first fault ends
// the reading with a message naming the file and the line.
#include "network/door32.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace darerod {
namespace {

constexpr int kLinesNeeded = 11;             // the lines up to the node number
constexpr std::size_t kMostLineBytes = 255;  // longer lines are no drop file's
constexpr std::size_t kChunkBytes = 512;     // read(2) at a time

// ---- Messages ----

struct Message {
    char* text;
    std::size_t size;
    const char* path;
};

__attribute__((format(printf, 3, 4))) bool fail_at(const Message& m, int line, const char* format,
                                                   ...) {
    if (m.size == 0) return false;
    const int used = std::snprintf(m.text, m.size, "darerod: %s line %d: ", m.path, line);
    if (used >= 0 && static_cast<std::size_t>(used) < m.size) {
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(m.text + used, m.size - static_cast<std::size_t>(used), format, args);
        va_end(args);
    }
    return false;
}

bool fail_file(const Message& m, int error) {
    if (m.size > 0) std::snprintf(m.text, m.size, "darerod: %s: %s", m.path, std::strerror(error));
    return false;
}

// ---- Lines ----

struct LineReader {
    int fd = -1;
    std::array<char, kChunkBytes> chunk{};  // bytes read and not yet taken
    std::size_t chunk_size = 0;             // bytes in chunk, 0 .. kChunkBytes
    std::size_t chunk_pos = 0;              // the next byte to take, 0 .. chunk_size
    bool at_end = false;                    // read(2) has said end of file
};

enum class LineResult { kLine, kEnd, kTooLong, kReadError };

struct Line {
    std::array<char, kMostLineBytes + 1> bytes{};  // without its LF; room for a CR at the end
    std::size_t length = 0;                        // 0 .. kMostLineBytes
};

bool fill(LineReader& r) {
    for (;;) {
        const ssize_t got = ::read(r.fd, r.chunk.data(), r.chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        r.chunk_size = static_cast<std::size_t>(got);
        r.chunk_pos = 0;
        r.at_end = got == 0;
        return true;
    }
}

LineResult next_line(LineReader& r, Line& line) {
    line.length = 0;
    bool any = false;  // a last line without its end still counts
    for (;;) {
        if (r.chunk_pos == r.chunk_size) {
            if (!r.at_end && !fill(r)) return LineResult::kReadError;
            if (r.at_end) {
                if (!any) return LineResult::kEnd;
                break;
            }
        }
        const char c = r.chunk[r.chunk_pos++];
        any = true;
        if (c == '\n') break;
        if (line.length == line.bytes.size()) return LineResult::kTooLong;
        line.bytes[line.length++] = c;
    }
    if (line.length > 0 && line.bytes[line.length - 1] == '\r') --line.length;
    return line.length > kMostLineBytes ? LineResult::kTooLong : LineResult::kLine;
}

// ---- The lines the program keeps ----

struct NumberLine {
    int line;          // line number in the file, 1-11
    const char* what;  // how a message names it
    long long lowest;
    long long highest;
};

// clang-format off
constexpr NumberLine kNumberLines[] = {
    /* line  what                  lowest  highest */
    {1,     "the comm type",       0,      2},
    {2,     "the socket handle",   0,      2147483647},
    {9,     "the time left",       0,      999999},
    {10,    "the emulation",       0,      4},
    {11,    "the node number",     0,      65535},
};
// clang-format on

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The line as a decimal number in the row's range; blanks around it are allowed.
bool parse_number(const Line& line, const NumberLine& row, const Message& m, int& value) {
    std::string_view text(line.bytes.data(), line.length);
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    if (text.empty()) return fail_at(m, row.line, "%s is missing", row.what);
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail_at(m, row.line, "%s is not a number", row.what);
        if (n <= row.highest) n = n * 10 + (c - '0');  // stops growing once past the range
    }
    if (n < row.lowest || n > row.highest)
        return fail_at(m, row.line, "%s %.*s is out of range (%lld-%lld)", row.what,
                       static_cast<int>(text.size()), text.data(), row.lowest, row.highest);
    value = static_cast<int>(n);
    return true;
}

bool keep_line(int number, const Line& line, DropFile& out, const Message& m) {
    const NumberLine* row = nullptr;
    for (const NumberLine& r : kNumberLines)
        if (r.line == number) row = &r;
    if (row == nullptr) return true;  // a line the program does not use
    int value = 0;
    if (!parse_number(line, *row, m, value)) return false;
    switch (number) {
        case 1:
            if (value == static_cast<int>(CommType::kSerial))
                return fail_at(m, 1,
                               "comm type 1 (serial) is not supported; "
                               "run the door over telnet (2) or locally (0)");
            out.comm_type = static_cast<CommType>(value);
            break;
        case 2:
            out.handle = value;
            if (out.comm_type == CommType::kTelnet && !is_connected_stream_socket(value))
                return fail_at(m, 2, "the socket handle %d is not a connected stream socket",
                               value);
            break;
        case 9:
            out.minutes_left = value;
            break;
        case 10:
            if (value == static_cast<int>(Emulation::kAscii))
                return fail_at(m, 10,
                               "the caller's terminal is plain ASCII (emulation 0); "
                               "darerod needs ANSI");
            out.emulation = static_cast<Emulation>(value);
            break;
        case 11:
            out.node = value;
            break;
    }
    return true;
}

}  // namespace

bool read_door32(const char* path, DropFile& out, char* message, std::size_t message_size) {
    const Message m{message, message_size, path};
    LineReader reader;
    do {
        reader.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (reader.fd < 0 && errno == EINTR);
    if (reader.fd < 0) return fail_file(m, errno);

    DropFile file;
    bool ok = true;
    Line line;
    int number = 0;
    while (ok && number < kLinesNeeded) {
        const LineResult result = next_line(reader, line);
        if (result == LineResult::kReadError) {
            ok = fail_file(m, errno);
        } else if (result == LineResult::kEnd) {
            ok = fail_at(m, number + 1, "missing: the file ends after line %d of %d", number,
                         kLinesNeeded);
        } else if (result == LineResult::kTooLong) {
            ok = fail_at(m, number + 1, "longer than %zu bytes", kMostLineBytes);
        } else {
            ++number;
            ok = keep_line(number, line, file, m);
        }
    }
    ::close(reader.fd);
    if (ok) out = file;
    return ok;
}

bool is_connected_stream_socket(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int type = 0;
    socklen_t type_size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
}

}  // namespace darerod
