// The web road's connection: the request head read within its time and size limits, then a
// page file, a refusal or the upgrade written, each as the connection's only response.
#include "network/web_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "network/http_request.hpp"
#include "network/websocket.hpp"

namespace darerod {
namespace {

// A page file larger than this is not one of ours: refused, never read into the connection.
constexpr off_t kMostFileBytes = 8 * 1024 * 1024;
// A client that takes no byte of the response for this long is gone.
constexpr int kSendStallMs = 10'000;
// After the response, how long the client may take to close its side, so that closing ours
// never resets the connection under the response's last bytes.
constexpr int kCloseWaitMs = 1000;
// Response heads are a few short lines.
constexpr std::size_t kMostResponseHeadBytes = 512;
// The page's files may change with the program: the browser asks each time whether its copy
// is still good (ETag), and a reload costs a 304 without a body.
constexpr std::string_view kCacheControl = "no-cache";

enum class HeadResult { kWhole, kTooLong, kTargetTooLong, kMalformed, kGone };

// Reads up to and including the empty line that ends the head, and not one byte further:
// what follows belongs to the WebSocket. Peeks to find the end, then takes exactly that much.
// Empty lines before the request line are read and dropped (RFC 9112, section 2.2), as many
// as fit in a header line.
HeadResult read_head(int fd, std::int64_t deadline_ms, char* head, std::size_t& length) {
    length = 0;
    std::size_t line_start = 0;
    std::size_t skipped = 0;    // bytes of empty lines before the request line
    bool half_skipped = false;  // the CR of an empty line was taken, its LF not yet
    for (;;) {
        const std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return HeadResult::kGone;
        pollfd in{fd, POLLIN, 0};
        const int ready = poll(&in, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return HeadResult::kGone;
        const ssize_t n = recv(fd, head + length, kMostHeadBytes - length, MSG_PEEK);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return HeadResult::kGone;
        if (length == 0 && (half_skipped || head[0] == '\r')) {
            // An empty line's CR and LF may come apart: the CR is taken alone, never peeked
            // at again and again.
            std::size_t drop = 0;
            if (half_skipped) {
                if (head[0] != '\n') return HeadResult::kMalformed;
                drop = 1;
            } else {
                drop = n >= 2 ? 2 : 1;
                if (drop == 2 && head[1] != '\n') return HeadResult::kMalformed;
            }
            if (read(fd, head, drop) != static_cast<ssize_t>(drop)) return HeadResult::kGone;
            half_skipped = !half_skipped && drop == 1;
            skipped += drop;
            if (skipped > kMostHeaderLineBytes) return HeadResult::kTooLong;
            continue;
        }
        const std::string_view seen(head, length + static_cast<std::size_t>(n));
        const std::size_t from = length < 3 ? 0 : length - 3;
        const std::size_t end = seen.find("\r\n\r\n", from);
        const std::size_t take =
            end == std::string_view::npos ? static_cast<std::size_t>(n) : end + 4 - length;
        if (read(fd, head + length, take) != static_cast<ssize_t>(take)) return HeadResult::kGone;
        for (std::size_t i = length; i < length + take; ++i) {
            // The request line is its method, target and version: too long, its target is.
            if (i - line_start >= kMostHeaderLineBytes)
                return line_start == 0 ? HeadResult::kTargetTooLong : HeadResult::kTooLong;
            if (head[i] == '\n') line_start = i + 1;
        }
        length += take;
        if (end != std::string_view::npos) return HeadResult::kWhole;
        if (length == kMostHeadBytes) return HeadResult::kTooLong;
    }
}

// The civil date and time of a count of seconds since 1970-01-01 00:00 UTC (the proleptic
// Gregorian calendar, by whole 400-year eras). Worked out here rather than by gmtime_r, whose
// first call loads the local time zone (reading /etc/localtime into memory it allocates) only
// to give UTC: a cost to every visitor's process, for a header that never needs the zone.
struct UtcTime {
    int year, month, day, weekday, hour, minute, second;  // month 1-12, weekday 0 = Sunday
};

UtcTime utc_time(std::int64_t seconds) {
    constexpr std::int64_t kDay = 86'400;
    std::int64_t days = seconds / kDay;
    std::int64_t in_day = seconds % kDay;
    if (in_day < 0) in_day += kDay, --days;
    UtcTime t{};
    t.hour = static_cast<int>(in_day / 3600);
    t.minute = static_cast<int>(in_day / 60 % 60);
    t.second = static_cast<int>(in_day % 60);
    t.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    const std::int64_t z = days + 719'468;                   // days since 0000-03-01
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t of_era = z - era * 146'097;  // 0 .. 146096
    const std::int64_t year_of_era =
        (of_era - of_era / 1460 + of_era / 36'524 - of_era / 146'096) / 365;  // 0 .. 399
    const std::int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t march_month = (5 * of_year + 2) / 153;  // 0 = March .. 11 = February
    t.day = static_cast<int>(of_year - (153 * march_month + 2) / 5 + 1);
    t.month = static_cast<int>(march_month < 10 ? march_month + 3 : march_month - 9);
    t.year = static_cast<int>(year_of_era + era * 400 + (t.month <= 2 ? 1 : 0));
    return t;
}

// The Date header's value (RFC 9110, section 5.6.7), "Sun, 06 Nov 1994 08:49:37 GMT": every
// response of ours carries one, as an origin server with a clock must.
void http_date(char* out, std::size_t room) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const UtcTime t = utc_time(static_cast<std::int64_t>(time(nullptr)));
    std::snprintf(out, room, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.weekday], t.day,
                  kMonths[t.month - 1], t.year, t.hour, t.minute, t.second);
}

// Writes all of it, waiting for room; false if the client takes nothing for a while.
bool send_all(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            n -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd out{fd, POLLOUT, 0};
        if (poll(&out, 1, kSendStallMs) == 0) return false;
    }
    return true;
}

// The response is complete: the connection closes, our side first, and the process ends.
[[noreturn]] void finish(int fd) {
    close_our_side_first(fd, kCloseWaitMs);
    close(fd);
    std::exit(0);
}

// A refusal: the status line, a line of text saying it, and the headers that status needs.
[[noreturn]] void refuse(int fd, int status, bool send_body, std::string_view allow = "") {
    const std::string_view reason = http_reason(status);
    const int reason_length = static_cast<int>(reason.size());
    char body[64];
    const int body_length =
        std::snprintf(body, sizeof body, "%d %.*s\n", status, reason_length, reason.data());
    char extra[96] = "";
    if (!allow.empty())
        std::snprintf(extra, sizeof extra, "Allow: %.*s\r\n", static_cast<int>(allow.size()),
                      allow.data());
    if (status == 426)
        std::snprintf(extra, sizeof extra, "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
    char date[40];
    http_date(date, sizeof date);
    char head[kMostResponseHeadBytes];
    const int n = std::snprintf(head, sizeof head,
                                "HTTP/1.1 %d %.*s\r\n"
                                "Date: %s\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: %d\r\n"
                                "%s"
                                "Connection: close\r\n\r\n",
                                status, reason_length, reason.data(), date, body_length, extra);
    if (send_all(fd, head, static_cast<std::size_t>(n)) && send_body)
        send_all(fd, body, static_cast<std::size_t>(body_length));
    finish(fd);
}

// Opens a page file below the page's directory, one directory at a time, following no
// symbolic link on the way; a regular file of a bounded size, or -1.
int open_page_file(const char* root, const char* name, struct stat& st) {
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir >= 0) {
        const char* slash = std::strchr(name, '/');
        if (slash == nullptr) break;
        char part[64];
        const auto length = static_cast<std::size_t>(slash - name);
        if (length >= sizeof part) break;
        std::memcpy(part, name, length);
        part[length] = '\0';
        const int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
        name = slash + 1;
    }
    if (dir < 0) return -1;
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    close(dir);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMostFileBytes) {
        close(fd);
        return -1;
    }
    return fd;
}

// The file's version, from its size and modification time: "size-seconds.nanoseconds", and
// "-gzip" after it for the gzip copy, a representation of its own.
void entity_tag(const struct stat& st, bool gzip, char* out, std::size_t room) {
    std::snprintf(out, room, "\"%llx-%llx.%lx%s\"", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec),
                  static_cast<unsigned long>(st.st_mtim.tv_nsec), gzip ? "-gzip" : "");
}

bool older(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// The file's gzip copy beside it (name.gz), opened as the file is, in place of the file when
// the client takes gzip; a copy older than its file is stale (the file was edited after the
// build made it) and is passed over.
int open_gzip_copy(const char* root, const char* name, const struct stat& file, struct stat& st) {
    char copy[128];
    if (std::snprintf(copy, sizeof copy, "%s.gz", name) >= static_cast<int>(sizeof copy)) return -1;
    const int fd = open_page_file(root, copy, st);
    if (fd >= 0 && older(st, file)) {
        close(fd);
        return -1;
    }
    return fd;
}

[[noreturn, gnu::noinline]] void serve_file(int fd, const char* root, const HttpRequest& request,
                                            const HttpAnswer& answer) {
    struct stat st {};
    int file = open_page_file(root, answer.file->file, st);
    if (file < 0) refuse(fd, 404, answer.send_body);
    struct stat copy_st {};
    const int copy = answer.gzip ? open_gzip_copy(root, answer.file->file, st, copy_st) : -1;
    const bool gzip = copy >= 0;
    if (gzip) {
        close(file);
        file = copy;
        st = copy_st;
    }
    char tag[64];
    entity_tag(st, gzip, tag, sizeof tag);
    // A 304 says the length the 200 would have (and sends no body).
    const bool unchanged = none_match_fails(request.if_none_match, tag);
    const std::string_view type = answer.file->content_type;
    char date[40];
    http_date(date, sizeof date);
    char head[kMostResponseHeadBytes];
    // Every answer for a file varies with Accept-Encoding, the uncompressed one too: a cache
    // must not hand either to a client that asked otherwise.
    const int n = std::snprintf(
        head, sizeof head,
        "HTTP/1.1 %s\r\n"
        "Date: %s\r\n"
        "Content-Type: %.*s\r\n"
        "%s"
        "Content-Length: %lld\r\n"
        "Vary: Accept-Encoding\r\n"
        "Cache-Control: %.*s\r\n"
        "ETag: %s\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n",
        unchanged ? "304 Not Modified" : "200 OK", date, static_cast<int>(type.size()), type.data(),
        gzip ? "Content-Encoding: gzip\r\n" : "", static_cast<long long>(st.st_size),
        static_cast<int>(kCacheControl.size()), kCacheControl.data(), tag);
    bool ok = send_all(fd, head, static_cast<std::size_t>(n));
    for (off_t left = st.st_size; ok && left > 0 && answer.send_body && !unchanged;) {
        char chunk[16 * 1024];
        const ssize_t got = read(file, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // shorter than it said: the client sees the connection close early
        ok = send_all(fd, chunk, static_cast<std::size_t>(got));
        left -= got;
    }
    close(file);
    finish(fd);
}

// The 101 response; then the connection speaks WebSocket.
bool send_upgrade(int fd, const HttpRequest& request, const HttpAnswer& answer) {
    const std::array<char, kAcceptKeyLength> accept = websocket_accept_key(request.key);
    char date[40];
    http_date(date, sizeof date);
    char head[kMostResponseHeadBytes];
    const int n =
        std::snprintf(head, sizeof head,
                      "HTTP/1.1 101 Switching Protocols\r\n"
                      "Date: %s\r\n"
                      "Upgrade: websocket\r\n"
                      "Connection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %.*s\r\n"
                      "%s\r\n",
                      date, static_cast<int>(accept.size()), accept.data(),
                      answer.subprotocol_binary ? "Sec-WebSocket-Protocol: binary\r\n" : "");
    return send_all(fd, head, static_cast<std::size_t>(n));
}

// The request and its answer, up to the upgrade, in a frame of their own: the session then
// runs above where the request's buffers were, not below them, and costs no more stack than on
// the telnet road. Ends the process unless the request was for a WebSocket it accepted.
[[gnu::noinline]] void answer_up_to_upgrade(const WebConfig& config) {
    const int fd = config.session.socket_fd;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char head[kMostHeadBytes];
    std::size_t length = 0;
    const HeadResult result = read_head(fd, monotonic_ms() + config.head_limit_ms, head, length);
    if (result == HeadResult::kGone) {
        close(fd);  // a client that sent no whole request is not waiting for an answer
        std::exit(0);
    }
    if (result == HeadResult::kTargetTooLong) refuse(fd, 414, true);
    HttpRequest request;
    if (result != HeadResult::kWhole || !parse_http_request({head, length}, request))
        refuse(fd, 400, true);
    const HttpAnswer answer = answer_request(request, config.origins);
    if (answer.action == HttpAction::kRefuse)
        refuse(fd, answer.status, request.method != "HEAD", answer.allow);
    if (answer.action == HttpAction::kFile) serve_file(fd, config.web_root, request, answer);
    if (!send_upgrade(fd, request, answer)) {
        close(fd);
        std::exit(0);
    }
}

}  // namespace

void serve_web_connection(void (*body)(), const WebConfig& config) {
    std::signal(SIGPIPE, SIG_IGN);
    answer_up_to_upgrade(config);
    NetworkConfig session = config.session;
    session.websocket = true;
    run_on_socket(body, session);
}

}  // namespace darerod
