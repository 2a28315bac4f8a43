// One HTTP/1.1 request (RFC 9112) as the web road takes it: the request head parsed into an
// HttpRequest, and the answer decided from it, either one of the page's own files, a WebSocket
// upgrade (RFC 6455, section 4.2.1) or a refusal. No socket here: web_service does the I/O.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace darerod {

// Bounds on what a client may send before its request is refused.
constexpr std::size_t kMostHeaderLineBytes = 4 * 1024;  // one line, its CR LF included
constexpr std::size_t kMostHeadBytes = 8 * 1024;        // the request line and every header

// The path the page opens its WebSocket on.
constexpr std::string_view kWebSocketPath = "/websocket";

// One of the page's files: the only names a request can reach on the file system.
struct PageFile {
    std::string_view url;           // the request's path, matched exactly
    const char* file;               // below the page's directory, '/' between directories
    std::string_view content_type;  // sent as Content-Type
};

// The page's files, each URL exactly as the page asks for it. Inline: one table in the whole
// program, so that an answer's pointer into it is a pointer into the same table everywhere.
// clang-format off
inline constexpr PageFile kPageFiles[] = {
    /* url                   file                     content type */
    {"/",                    "index.html",            "text/html; charset=utf-8"},
    {"/index.html",          "index.html",            "text/html; charset=utf-8"},
    {"/darerod.js",          "darerod.js",            "text/javascript; charset=utf-8"},
    {"/telnet.js",           "telnet.js",             "text/javascript; charset=utf-8"},
    {"/keys.js",             "keys.js",               "text/javascript; charset=utf-8"},
    {"/reader.js",           "reader.js",             "text/javascript; charset=utf-8"},
    {"/favicon.svg",         "favicon.svg",           "image/svg+xml"},
    {"/xterm/xterm.js",      "xterm/xterm.js",        "text/javascript; charset=utf-8"},
    {"/xterm/xterm.css",     "xterm/xterm.css",       "text/css; charset=utf-8"},
    {"/xterm/addon-webgl.js", "xterm/addon-webgl.js", "text/javascript; charset=utf-8"},
};
// clang-format on

// The most field lines of one list-valued header (If-None-Match, Accept-Encoding) a request
// may send: a list split over more lines than this is refused.
constexpr std::size_t kMostListLines = 4;

// The field lines of a header that is a comma-separated list and may come on several lines
// (RFC 9110, section 5.3): the lines' values, to be read as one list.
struct HeaderList {
    std::string_view lines[kMostListLines];
    std::size_t count = 0;  // 0 .. kMostListLines; 0: the header is absent
};

// The parts of a request the answer depends on; the views point into the request head.
struct HttpRequest {
    std::string_view method;          // "GET", "HEAD", ...
    std::string_view path;            // the target's path, up to a '?'; the query is not looked
                                      // at; from an absolute-form target, its path
    int major = 1, minor = 1;         // the HTTP version, each a single digit
    bool host = false;                // a Host header came (HTTP/1.1 requires one)
    bool upgrade_websocket = false;   // Upgrade lists "websocket"
    bool connection_upgrade = false;  // Connection lists "upgrade"
    std::string_view version;         // Sec-WebSocket-Version, empty when absent
    std::string_view key;             // Sec-WebSocket-Key, empty when absent
    bool offers_binary = false;       // Sec-WebSocket-Protocol lists "binary"
    bool has_origin = false;          // an Origin header came
    std::string_view origin;          // its value
    HeaderList if_none_match;         // If-None-Match
    HeaderList accept_encoding;       // Accept-Encoding
};

// Parses a request head: perhaps empty lines, the request line and the header lines, each
// ending CR LF, then an empty line. False for anything that is not a well-formed HTTP/1.x
// request head (answered 400); a request of another major version parses, and is refused by
// answer_request.
bool parse_http_request(std::string_view head, HttpRequest& request);

// Whether an If-None-Match holds `tag` (an entity tag as we send it, in quotes) by the weak
// comparison, or is "*" (RFC 9110, section 13.1.2): then a GET or HEAD is answered 304.
bool none_match_fails(const HeaderList& if_none_match, std::string_view tag);

// Whether Accept-Encoding lets a gzip coding go to the client and prefers it to none
// (RFC 9110, section 12.5.3): gzip (or x-gzip) or "*" with a weight above 0, and not below
// that of identity where identity or "*" gives it one. Without the header, no coding is sent:
// a client that asks for none may not decode one.
bool accepts_gzip(const HeaderList& accept_encoding);

enum class HttpAction {
    kRefuse,   // an error status, and the connection closes
    kFile,     // a page file (its body unless HEAD), and the connection closes
    kUpgrade,  // 101, and the session runs in WebSocket messages
};

struct HttpAnswer {
    HttpAction action = HttpAction::kRefuse;
    int status = 400;                 // 101, 200 (or 304 for a file), 400, 403, 404, ...
    const PageFile* file = nullptr;   // kFile: which
    bool send_body = true;            // kFile: false for HEAD
    bool gzip = false;                // kFile: the client takes the file's gzip copy
    bool subprotocol_binary = false;  // kUpgrade: choose "binary"
    std::string_view allow;           // 405: the methods the path takes
};

// Decides the answer; `origins` lists the Origins an upgrade may come from (empty: any).
HttpAnswer answer_request(const HttpRequest& request, std::span<const std::string_view> origins);

// The reason phrase of a status the web road sends.
std::string_view http_reason(int status);

// Whether a --origin value is an origin as browsers send it: scheme "http" or "https", "://",
// a host and perhaps a port, nothing after.
bool is_origin(std::string_view text);

}  // namespace darerod
