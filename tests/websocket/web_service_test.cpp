// The real darerod --websocket on one end of a socketpair, as inetd hands it a connection,
// with one request or a WebSocket's frames on the other: the exact status line of every
// answer, the page's files and nothing else, the upgrade's headers, the client's frames of
// every shape, and each connection's process ended with nothing written and nothing left.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "menu/menu.hpp"
#include "network/http_request.hpp"
#include "network/web_service.hpp"
#include "network/websocket.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_peer.hpp"

namespace darerod {
namespace {

using testing::ChildProcess;
using testing::client_frame;
using testing::client_frame_header;
using testing::command_output;
using testing::exited_with;
using testing::upgrade_request;
using testing::WebSocketPeer;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 5000;  // the most one step may take, even under the sanitizers
constexpr int kHangUpStatus = 161;
const std::string kIndex = "<!doctype html><title>page</title>\n";

std::string request(std::string_view line, std::string_view headers = "Host: 127.0.0.1\r\n") {
    return std::string(line) + "\r\n" + std::string(headers) + "\r\n";
}

std::string body_of(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

bool has_header(const std::string& response, std::string_view header) {
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    return head.find("\r\n" + std::string(header) + "\r\n") != std::string::npos;
}

std::string repeated(std::string_view text, int times) {
    std::string s;
    for (int i = 0; i < times; ++i)
        s += text;
    return s;
}

// A Date header in the IMF-fixdate form, "Date: Sun, 06 Nov 1994 08:49:37 GMT", within a few
// seconds of now.
bool has_date(const std::string& response) {
    const std::size_t at = response.find("\r\nDate: ");
    if (at == std::string::npos || at > response.find("\r\n\r\n")) return false;
    const std::string value = response.substr(at + 8, 29);
    struct tm t {};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
    if (end == nullptr || *end != '\0') return false;
    return std::abs(static_cast<double>(timegm(&t) - time(nullptr))) < 60;
}

class WebService : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories("site/xterm");
        write_plain("site/index.html", kIndex);
        write_plain("site/darerod.js", "export {};\n");
        write_plain("site/xterm/xterm.css", ".xterm {}\n");
        std::string big;
        for (int i = 0; i < 300'000; ++i)
            big += static_cast<char>('a' + i % 26);
        write_plain("site/xterm/xterm.js", big);
        write_plain("secret.txt", "not for visitors\n");
    }
    // The program for one connection; returns our end.
    int start(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {DAREROD_PROGRAM, "--websocket", "--web-root", "site"};
        argv.insert(argv.end(), options.begin(), options.end());
        int fd = -1;
        program = testing::start_connected(argv, fd);
        return fd;
    }
    // Sends the request (in pieces of `piece` bytes if nonzero) and reads to the end.
    std::string exchange(const std::string& bytes, std::size_t piece = 0,
                         std::vector<std::string> options = {}) {
        WebSocketPeer peer(start(std::move(options)));
        if (piece == 0) {
            peer.send(bytes);
        } else {
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                peer.send(bytes.substr(at, piece));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_TRUE(peer.wait_closed(kWaitMs)) << "the connection stays open";
        return peer.response() + peer.unparsed();
    }
    void ends_with_status(int code) {
        const auto end = program->wait_exit(kWaitMs);
        ASSERT_TRUE(end.has_value()) << "darerod still runs";
        EXPECT_TRUE(exited_with(end->status, code)) << end->status;
    }

    std::unique_ptr<ChildProcess> program;
};

// ---- Requests ----

TEST_F(WebService, AnswersEveryRequestWithItsStatusAndClosesTheConnection) {
    const std::string long_line = "X-Long: " + std::string(4100, 'l') + "\r\n";
    std::string many_lines;
    for (int i = 0; i < 9; ++i)
        many_lines += "X-Header-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
    struct Case {
        std::string request;
        std::string status;
        const char* why;
    };
    const Case cases[] = {
        {request("GET / HTTP/1.1"), "HTTP/1.1 200 OK", "the page"},
        {request("GET /index.html HTTP/1.1"), "HTTP/1.1 200 OK", "the page by its name"},
        {request("GET /?from=board HTTP/1.1"), "HTTP/1.1 200 OK", "a query is not looked at"},
        {request("GET /xterm/xterm.css HTTP/1.1"), "HTTP/1.1 200 OK", "a file in a folder"},
        {request("GET /keys.js HTTP/1.1"), "HTTP/1.1 404 Not Found", "listed, not in the folder"},
        {request("GET /secret.txt HTTP/1.1"), "HTTP/1.1 404 Not Found", "not a page file"},
        {request("GET /../secret.txt HTTP/1.1"), "HTTP/1.1 404 Not Found", "a dot-dot"},
        {request("GET /xterm/../index.html HTTP/1.1"), "HTTP/1.1 404 Not Found",
         "a dot-dot inside"},
        {request("GET /%69ndex.html HTTP/1.1"), "HTTP/1.1 404 Not Found", "percent-encoding"},
        {request("GET //index.html HTTP/1.1"), "HTTP/1.1 404 Not Found", "a doubled slash"},
        {request("GET /INDEX.HTML HTTP/1.1"), "HTTP/1.1 404 Not Found", "names match exactly"},
        {request("GET http://127.0.0.1/ HTTP/1.1"), "HTTP/1.1 200 OK", "absolute form"},
        {request("GET HTTPS://bbs.example:8443/xterm/xterm.css?v=2 HTTP/1.1"), "HTTP/1.1 200 OK",
         "absolute form, its scheme in capitals, a port and a query"},
        {request("GET http://127.0.0.1?v=2 HTTP/1.1"), "HTTP/1.1 200 OK",
         "absolute form without a path"},
        {request("GET http://127.0.0.1/secret.txt HTTP/1.1"), "HTTP/1.1 404 Not Found",
         "absolute form, not a page file"},
        {request("GET http:///index.html HTTP/1.1"), "HTTP/1.1 400 Bad Request",
         "absolute form without a host"},
        {request("GET ftp://127.0.0.1/ HTTP/1.1"), "HTTP/1.1 404 Not Found", "another scheme"},
        {request("GET /" + std::string(5000, 't') + " HTTP/1.1"), "HTTP/1.1 414 URI Too Long",
         "a target over 4 kB"},
        {"\r\n" + request("GET / HTTP/1.1"), "HTTP/1.1 200 OK", "an empty line first"},
        {"\r\n\r\n\r\n" + request("GET / HTTP/1.1"), "HTTP/1.1 200 OK", "three empty lines first"},
        {"\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", "a bare CR first"},
        {"\r\n\n" + request("GET / HTTP/1.1"), "HTTP/1.1 400 Bad Request", "a bare LF first"},
        {repeated("\r\n", 2100) + request("GET / HTTP/1.1"), "HTTP/1.1 400 Bad Request",
         "empty lines over 4 kB"},
        {request("GET / HTTP/1.0", ""), "HTTP/1.1 200 OK", "HTTP/1.0, which has no Host"},
        {request("HEAD /xterm/xterm.css HTTP/1.0", ""), "HTTP/1.1 200 OK", "HEAD in HTTP/1.0"},
        {request("GET /websocket HTTP/1.0",
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         "HTTP/1.1 426 Upgrade Required", "HTTP/1.0 cannot upgrade"},
        {request("GET / HTTP/1.9"), "HTTP/1.1 200 OK", "a later minor version, taken as 1.1"},
        {request("GET / HTTP/1.9", ""), "HTTP/1.1 400 Bad Request", "a later minor, no Host"},
        {request("POST / HTTP/1.1"), "HTTP/1.1 405 Method Not Allowed", "POST"},
        {request("DELETE /index.html HTTP/1.1"), "HTTP/1.1 405 Method Not Allowed", "DELETE"},
        {request("HEAD /websocket HTTP/1.1"), "HTTP/1.1 405 Method Not Allowed", "HEAD upgrade"},
        {request("GET / HTTP/2.0"), "HTTP/1.1 505 HTTP Version Not Supported", "HTTP/2.0"},
        {request("GET / HTTP/1.10"), "HTTP/1.1 400 Bad Request", "a version of two digits"},
        {request("GET / HTTP/1"), "HTTP/1.1 400 Bad Request", "a version without its minor"},
        {request("GET /"), "HTTP/1.1 400 Bad Request", "HTTP/0.9's request line"},
        {request("GET  / HTTP/1.1"), "HTTP/1.1 400 Bad Request", "two spaces"},
        {request("GET / HTTP/1.1", ""), "HTTP/1.1 400 Bad Request", "no Host"},
        {request("GET / HTTP/1.1", "Host: a\r\nHost: b\r\n"), "HTTP/1.1 400 Bad Request",
         "two Hosts"},
        {request("GET / HTTP/1.1", "Host : a\r\n"), "HTTP/1.1 400 Bad Request",
         "a space before the colon"},
        {request("GET / HTTP/1.1", "Host: a\r\nX-A: b\r\n  folded\r\n"), "HTTP/1.1 400 Bad Request",
         "a folded line"},
        {request("GET / HTTP/1.1", "Host: a\r\nno colon\r\n"), "HTTP/1.1 400 Bad Request",
         "a line without a colon"},
        {request("GET / HTTP/1.1", "Host: a\nX-A: b\r\n"), "HTTP/1.1 400 Bad Request", "a bare LF"},
        {request("GET / HTTP/1.1", "Host: a\r\n" + long_line), "HTTP/1.1 400 Bad Request",
         "a header line over 4 kB"},
        {request("GET / HTTP/1.1", "Host: a\r\n" + many_lines), "HTTP/1.1 400 Bad Request",
         "headers over 8 kB in all"},
        {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03\r\n\r\n", 15),
         "HTTP/1.1 400 Bad Request", "a TLS hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string response = exchange(c.request);
        EXPECT_EQ(status_line(response), c.status);
        EXPECT_TRUE(has_header(response, "Connection: close"));
        EXPECT_TRUE(has_date(response)) << response.substr(0, 300);
        // A refused method learns which the path takes.
        const bool refused_method = c.status.find("405") != std::string::npos;
        const bool upgrade_path = c.request.find("/websocket") != std::string::npos;
        EXPECT_EQ(has_header(response, upgrade_path ? "Allow: GET" : "Allow: GET, HEAD"),
                  refused_method);
        ends_with_status(0);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"secret.txt", "site"})) << "nothing written";
}

TEST_F(WebService, ServesThePageFilesWhole) {
    const std::string page = exchange(request("GET / HTTP/1.1"), 7);  // a slow client's pieces
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(page, "Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE(has_header(page, "Content-Length: " + std::to_string(kIndex.size())));
    EXPECT_TRUE(has_header(page, "Cache-Control: no-cache"));
    EXPECT_EQ(body_of(page), kIndex);
    ends_with_status(0);

    const std::string script = exchange(request("GET /xterm/xterm.js HTTP/1.1"));
    EXPECT_TRUE(has_header(script, "Content-Type: text/javascript; charset=utf-8"));
    EXPECT_EQ(body_of(script), read_file("site/xterm/xterm.js")) << "300 kB, whole";
    ends_with_status(0);

    const std::string head = exchange(request("HEAD / HTTP/1.1"));
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(head, "Content-Length: " + std::to_string(kIndex.size())));
    EXPECT_EQ(body_of(head), "") << "HEAD: no body";
    ends_with_status(0);

    // The browser's copy is still good: 304 and no body.
    const std::size_t at = page.find("ETag: ");
    ASSERT_NE(at, std::string::npos);
    const std::string tag = page.substr(at + 6, page.find("\r\n", at) - at - 6);
    const std::string again =
        exchange(request("GET / HTTP/1.1", "Host: a\r\nIf-None-Match: " + tag + "\r\n"));
    EXPECT_EQ(status_line(again), "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(body_of(again), "");
    ends_with_status(0);
}

std::string header_value(const std::string& response, std::string_view name) {
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    const std::size_t at = head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return "-";
    const std::size_t from = at + 4 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// A client that takes gzip gets the build's gzip copy of a file, a representation of its own
// with its own tag; one that does not, or a file without a copy, or a copy older than its file,
// gets the file itself. Every answer for a file says it varies with Accept-Encoding.
TEST_F(WebService, GzipCopyGoesOnlyToAClientThatTakesIt) {
    const std::string script = read_file("site/xterm/xterm.js");
    ASSERT_EQ(command_output({GZIP_PROGRAM, "-9", "-n", "-k", "site/xterm/xterm.js"}), "");
    const std::string copy = read_file("site/xterm/xterm.js.gz");
    ASSERT_FALSE(copy.empty());
    ASSERT_LT(copy.size(), script.size() / 10);
    const std::string gzip = "Host: a\r\nAccept-Encoding: gzip, deflate, br\r\n";

    const std::string plain = exchange(request("GET /xterm/xterm.js HTTP/1.1"));
    EXPECT_EQ(body_of(plain), script);
    EXPECT_EQ(header_value(plain, "Content-Encoding"), "-");
    EXPECT_EQ(header_value(plain, "Vary"), "Accept-Encoding") << "the plain answer varies too";
    ends_with_status(0);

    const std::string packed = exchange(request("GET /xterm/xterm.js HTTP/1.1", gzip));
    EXPECT_EQ(status_line(packed), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_value(packed, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_value(packed, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(header_value(packed, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header_value(packed, "Content-Length"), std::to_string(copy.size()));
    EXPECT_EQ(body_of(packed), copy);
    write_plain("received.gz", body_of(packed));
    EXPECT_EQ(command_output({GZIP_PROGRAM, "-dc", "received.gz"}), script)
        << "it unpacks to the file";
    ends_with_status(0);
    const std::string plain_tag = header_value(plain, "ETag");
    const std::string packed_tag = header_value(packed, "ETag");
    EXPECT_NE(plain_tag, packed_tag);

    const std::string head = exchange(request("HEAD /xterm/xterm.js HTTP/1.1", gzip));
    EXPECT_EQ(header_value(head, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(copy.size()));
    EXPECT_EQ(header_value(head, "ETag"), packed_tag);
    EXPECT_EQ(body_of(head), "");
    ends_with_status(0);

    struct Case {
        std::string headers;
        std::string status;
        const char* why;
    };
    const Case cases[] = {
        {gzip + "If-None-Match: " + packed_tag + "\r\n", "HTTP/1.1 304 Not Modified",
         "the copy's tag"},
        {gzip + "If-None-Match: \"x\", W/" + packed_tag + "\r\n", "HTTP/1.1 304 Not Modified",
         "the copy's tag, weak, in a list"},
        {gzip + "If-None-Match: *\r\n", "HTTP/1.1 304 Not Modified", "the star"},
        {gzip + "If-None-Match: " + plain_tag + "\r\n", "HTTP/1.1 200 OK",
         "the plain file's tag: the copy is another representation"},
        {"Host: a\r\nIf-None-Match: " + plain_tag + "\r\n", "HTTP/1.1 304 Not Modified",
         "the plain file's tag, no gzip"},
        {"Host: a\r\nIf-None-Match: \"x\"\r\nIf-None-Match: W/" + plain_tag + "\r\n",
         "HTTP/1.1 304 Not Modified", "on a second field line"},
        {"Host: a\r\nIf-None-Match: " + packed_tag + "\r\n", "HTTP/1.1 200 OK",
         "the copy's tag, no gzip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string response = exchange(request("GET /xterm/xterm.js HTTP/1.1", c.headers));
        EXPECT_EQ(status_line(response), c.status);
        const bool packed_answer = c.headers.starts_with(gzip);
        EXPECT_EQ(header_value(response, "ETag"), packed_answer ? packed_tag : plain_tag);
        EXPECT_EQ(header_value(response, "Vary"), "Accept-Encoding");
        EXPECT_EQ(header_value(response, "Content-Encoding"), packed_answer ? "gzip" : "-");
        if (c.status.find("304") != std::string::npos) {
            EXPECT_EQ(body_of(response), "");
        }
        ends_with_status(0);
    }

    // No copy beside the file, or a copy older than the file (edited after the build).
    const std::string uncopied = exchange(request("GET /darerod.js HTTP/1.1", gzip));
    EXPECT_EQ(header_value(uncopied, "Content-Encoding"), "-");
    EXPECT_EQ(body_of(uncopied), "export {};\n");
    ends_with_status(0);
    ASSERT_EQ(command_output({GZIP_PROGRAM, "-9", "-n", "-k", "site/index.html"}), "");
    std::filesystem::last_write_time(
        "site/index.html.gz",
        std::filesystem::last_write_time("site/index.html") - std::chrono::seconds(5));
    const std::string stale = exchange(request("GET / HTTP/1.1", gzip));
    EXPECT_EQ(header_value(stale, "Content-Encoding"), "-");
    EXPECT_EQ(body_of(stale), kIndex);
    ends_with_status(0);
}

// The fuzzer starts from its seeds: a page file without a request among them is a path the
// fuzzer would have to find by chance, byte by byte.
TEST(FuzzSeeds, HoldARequestForEveryPageFile) {
    const std::filesystem::path seeds = DAREROD_SOURCE_DIR "/tests/fuzz/seeds/websocket";
    std::vector<std::string> heads;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        std::ifstream in(entry.path(), std::ios::binary);
        heads.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const PageFile& file : kPageFiles) {
        const std::string line = "GET " + std::string(file.url) + " HTTP/1.1\r\n";
        bool found = false;
        for (const std::string& head : heads)
            found = found || head.starts_with(line);
        EXPECT_TRUE(found) << "no seed asks for " << file.url;
    }
}

// A link or a special file in the page's folder is never followed or read.
TEST_F(WebService, OpensOnlyRegularFilesAndFollowsNoLink) {
    std::filesystem::create_symlink("../secret.txt", "site/telnet.js");
    std::filesystem::rename("site/xterm", "elsewhere");
    std::filesystem::create_directory_symlink("../elsewhere", "site/xterm");
    ASSERT_EQ(mkfifo("site/favicon.svg", 0600), 0);
    for (const char* path : {"/telnet.js", "/xterm/xterm.css", "/favicon.svg"}) {
        SCOPED_TRACE(path);
        const std::string response = exchange(request(std::string("GET ") + path + " HTTP/1.1"));
        EXPECT_EQ(status_line(response), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(response.find("not for visitors"), std::string::npos);
        ends_with_status(0);
    }
}

// The head must be whole within the limit however slowly it comes: the connection is then
// closed without an answer. The limit is made short here through the service's own seam.
TEST_F(WebService, SlowHeadIsClosedAtTheLimitWithoutAnAnswer) {
    constexpr int kLimitMs = 400;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Clock::time_point start = Clock::now();  // the child's limit starts after this
    ChildProcess child([&]() -> int {
        close(ends[0]);
        WebConfig config;
        config.session.socket_fd = ends[1];
        config.web_root = "site";
        config.head_limit_ms = kLimitMs;
        serve_web_connection(run_program, config);
    });
    close(ends[1]);
    WebSocketPeer peer(ends[0]);
    const std::string slow = request("GET / HTTP/1.1");
    std::size_t sent = 0;
    // A byte every 50 ms: never idle for long, and still too slow in all.
    while (!peer.closed() && sent < slow.size() &&
           Clock::now() - start < std::chrono::seconds(10)) {
        peer.send(slow.substr(sent++, 1));
        peer.read_until([] { return false; }, 50);
    }
    EXPECT_TRUE(peer.closed());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(took.count(), kLimitMs - 5) << "closed before the limit";  // whole milliseconds
    EXPECT_LT(sent, slow.size()) << "the whole head went out before the limit";
    EXPECT_EQ(peer.response() + peer.unparsed(), "") << "no answer";
    const auto end = child.wait_exit(kWaitMs);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(exited_with(end->status, 0));
}

// ---- The upgrade ----

TEST_F(WebService, UpgradeAnswersWithTheAcceptKeyAndTheSubprotocolOffered) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string base =
        "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string headers;
        std::string status;
        std::vector<std::string> options;
        const char* why;
    };
    const std::string with_key = base + "Sec-WebSocket-Key: " + key + "\r\n";
    const Case cases[] = {
        {with_key + "Sec-WebSocket-Protocol: chat, binary\r\n",
         "HTTP/1.1 101 Switching Protocols",
         {},
         "binary chosen"},
        {with_key, "HTTP/1.1 101 Switching Protocols", {}, "no subprotocol offered"},
        {with_key + "Sec-WebSocket-Protocol: chat\r\n",
         "HTTP/1.1 101 Switching Protocols",
         {},
         "none we speak"},
        {with_key + "Sec-WebSocket-Extensions: permessage-deflate\r\n",
         "HTTP/1.1 101 Switching Protocols",
         {},
         "no extension taken"},
        {with_key + "Origin: https://bbs.example\r\n",
         "HTTP/1.1 101 Switching Protocols",
         {"--origin", "https://elsewhere.example", "--origin", "https://bbs.example"},
         "a listed origin"},
        {with_key + "Origin: https://evil.example\r\n",
         "HTTP/1.1 403 Forbidden",
         {"--origin", "https://bbs.example"},
         "an origin not listed"},
        {with_key,
         "HTTP/1.1 403 Forbidden",
         {"--origin", "https://bbs.example"},
         "no origin, one required"},
        {"Host: a\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n",
         "HTTP/1.1 426 Upgrade Required",
         {},
         "no Upgrade"},
        {"Host: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: "
         "8\r\nSec-WebSocket-Key: " +
             key + "\r\n",
         "HTTP/1.1 426 Upgrade Required",
         {},
         "another version"},
        {"Host: a\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
             "\r\n",
         "HTTP/1.1 400 Bad Request",
         {},
         "no Connection: Upgrade"},
        {base, "HTTP/1.1 400 Bad Request", {}, "no key"},
        {base + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n",
         "HTTP/1.1 400 Bad Request",
         {},
         "a key unpadded"},
        {base + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n",
         "HTTP/1.1 400 Bad Request",
         {},
         "a key of 15 bytes"},
        {base + "Sec-WebSocket-Key: ***IHNhbXBsZSBub25jZQ==\r\n",
         "HTTP/1.1 400 Bad Request",
         {},
         "a key not base64"},
        {with_key + "Sec-WebSocket-Key: " + key + "\r\n",
         "HTTP/1.1 400 Bad Request",
         {},
         "two keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WebSocketPeer peer(start(c.options));
        const std::string response =
            peer.handshake("GET /websocket HTTP/1.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(status_line(response), c.status);
        if (c.status.find("101") != std::string::npos) {
            EXPECT_TRUE(has_header(response, "Upgrade: websocket"));
            EXPECT_TRUE(has_header(response, "Connection: Upgrade"));
            EXPECT_TRUE(has_header(response, "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
            EXPECT_EQ(has_header(response, "Sec-WebSocket-Protocol: binary"),
                      c.headers.find("binary") != std::string::npos);
            EXPECT_EQ(response.find("Sec-WebSocket-Extensions"), std::string::npos);
            EXPECT_TRUE(peer.read_until([&] { return !peer.binary_data().empty(); }, kWaitMs))
                << "the session's telnet offers";
            peer.hang_up();
            ends_with_status(kHangUpStatus);
        } else {
            if (c.status.find("426") != std::string::npos) {
                EXPECT_TRUE(has_header(response, "Sec-WebSocket-Version: 13"));
            }
            EXPECT_TRUE(peer.wait_closed(kWaitMs));
            peer.hang_up();
            ends_with_status(0);
        }
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"secret.txt", "site"})) << "nothing written";
}

// ---- Frames ----

TEST_F(WebService, EveryBrokenFrameAndEveryCloseGetsItsCloseAndEndsTheSession) {
    std::string nops;
    for (int i = 0; i < 20000; ++i)
        nops += "\xFF\xF1";  // telnet's no-operation: bytes that type nothing
    struct Case {
        std::string frames;
        int close_code;
        std::string ending;  // as the sysop's line says it
        const char* why;
    };
    // A client's close is its hang-up; a broken frame ends the session as a protocol error.
    const Case cases[] = {
        {client_frame(2, "\x1b", true, false), 1002, "protocol error 1002", "unmasked"},
        {client_frame(2, "x", true, true, 0x20), 1002, "protocol error 1002", "a reserved bit"},
        {client_frame(7, "x"), 1002, "protocol error 1002", "a reserved opcode"},
        {client_frame(0, "x"), 1002, "protocol error 1002", "a continuation with no message"},
        {client_frame(9, std::string(126, 'p')), 1002, "protocol error 1002",
         "a ping over 125 bytes"},
        {client_frame_header(2, 65537), 1009, "protocol error 1009", "a frame over 64 kB"},
        {client_frame(2, nops, false) + client_frame(0, nops), 1009, "protocol error 1009",
         "fragments over 64 kB"},
        {client_frame(8, "\x03\xE8"), 1000, "hung up", "a close, 1000"},
        {client_frame(8, "\x03\xE9"), 1001, "hung up", "a close, 1001 (going away), echoed"},
        {client_frame(8, ""), 1000, "hung up", "a close without a code"},
        {client_frame(8, "\x03\xED"), 1002, "protocol error 1002", "a close with 1005"},
        {client_frame(1, "\xC3", false) + client_frame(0, "\xB1\xFF"), 1007, "protocol error 1007",
         "text that stops being UTF-8 in its second fragment"},
        {client_frame(8, "\x03\xE8\xC3("), 1007, "protocol error 1007",
         "a close whose reason is not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WebSocketPeer peer(start());
        ASSERT_EQ(status_line(peer.handshake(upgrade_request())),
                  "HTTP/1.1 101 Switching Protocols");
        ASSERT_TRUE(peer.read_until([&] { return !peer.binary_data().empty(); }, kWaitMs));
        peer.send(c.frames);
        EXPECT_TRUE(peer.wait_closed(kWaitMs)) << "the connection stays open";
        EXPECT_EQ(peer.close_code(), c.close_code);
        ASSERT_FALSE(peer.frames().empty());
        EXPECT_EQ(peer.frames().back().opcode, kOpClose) << "the close is the last frame";
        peer.hang_up();
        ends_with_status(kHangUpStatus);
        const std::string log = program->error_output();
        EXPECT_TRUE(log.starts_with("darerod: caller ") && log.ends_with(", " + c.ending + "\n"))
            << log;
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"secret.txt", "site"})) << "nothing written";
}

TEST_F(WebService, PingRightAfterTheRequestGetsItsPongAndTheSessionGoesOn) {
    WebSocketPeer peer(start());
    // The ping in the request's own write: the request is read to its empty line and no further.
    ASSERT_EQ(status_line(peer.handshake(upgrade_request() + client_frame(9, "are you there"))),
              "HTTP/1.1 101 Switching Protocols");
    const auto pong = [&] {
        for (const auto& f : peer.frames())
            if (f.opcode == kOpPong) return f.payload;
        return std::string("-");
    };
    EXPECT_TRUE(peer.read_until([&] { return pong() != "-"; }, kWaitMs));
    EXPECT_EQ(pong(), "are you there");
    for (const auto& f : peer.frames()) {
        EXPECT_TRUE(f.fin && !f.masked && f.reserved == 0) << "opcode " << int{f.opcode};
        EXPECT_TRUE(f.opcode == kOpBinary || f.opcode == kOpPong) << int{f.opcode};
    }
    peer.send(client_frame(8, "\x03\xE8"));
    EXPECT_TRUE(peer.wait_closed(kWaitMs));
    EXPECT_EQ(peer.close_code(), 1000);
    peer.hang_up();
    ends_with_status(kHangUpStatus);
}

}  // namespace
}  // namespace darerod
