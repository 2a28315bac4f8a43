// The request head read line by line, and the answer chosen from the fixed list of the
// page's files and the one WebSocket path.
#include "network/http_request.hpp"

#include <cstdint>

#include "network/sha1.hpp"

namespace darerod {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::size_t kWebSocketKeyBytes = 16;  // the client's random key, before base64

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A token character (RFC 9110, section 5.6.2).
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// A field value's characters: visible ASCII, obs-text, space and tab; no other control.
bool is_field_value(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 ? b != '\t' : b == 0x7F) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Whether a comma-separated list (RFC 9110, section 5.6.1) holds `item`.
bool list_has(std::string_view list, std::string_view item, bool ignore_case) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = trim(list.substr(0, comma));
        if (ignore_case ? same_ignoring_case(element, item) : element == item) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// A header that may come once: a second one makes the request ambiguous.
bool take_once(std::string_view value, std::string_view& field, bool& seen) {
    if (seen) return false;
    seen = true;
    field = value;
    return true;
}

struct HeadersSeen {
    bool host = false, version = false, key = false, origin = false, if_none_match = false;
};

bool take_header(std::string_view name, std::string_view value, HttpRequest& r, HeadersSeen& seen) {
    std::string_view ignored;
    if (same_ignoring_case(name, "host")) return take_once(value, ignored, r.host);
    if (same_ignoring_case(name, "upgrade")) {
        r.upgrade_websocket = r.upgrade_websocket || list_has(value, "websocket", true);
    } else if (same_ignoring_case(name, "connection")) {
        r.connection_upgrade = r.connection_upgrade || list_has(value, "upgrade", true);
    } else if (same_ignoring_case(name, "sec-websocket-version")) {
        return take_once(value, r.version, seen.version);
    } else if (same_ignoring_case(name, "sec-websocket-key")) {
        return take_once(value, r.key, seen.key);
    } else if (same_ignoring_case(name, "sec-websocket-protocol")) {
        r.offers_binary = r.offers_binary || list_has(value, "binary", false);  // case counts
    } else if (same_ignoring_case(name, "origin")) {
        return take_once(value, r.origin, r.has_origin);
    } else if (same_ignoring_case(name, "if-none-match")) {
        return take_once(value, r.if_none_match, seen.if_none_match);
    }
    return true;
}

// "GET /path HTTP/1.1": a method token, a target of visible characters, the version.
bool take_request_line(std::string_view line, HttpRequest& r) {
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first == std::string_view::npos ? 0 : first + 1);
    if (second == std::string_view::npos) return false;
    r.method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    if (!is_token(r.method) || target.empty() || line.substr(second + 1) != "HTTP/1.1")
        return false;
    for (char c : target)
        if (c <= ' ' || c == 0x7F) return false;
    r.path = target.substr(0, target.find('?'));
    return true;
}

bool is_websocket_key(std::string_view key) {
    std::uint8_t bytes[kWebSocketKeyBytes + 3];
    std::size_t length = 0;
    return base64_decode(key, bytes, sizeof bytes, length) && length == kWebSocketKeyBytes;
}

bool origin_allowed(const HttpRequest& r, std::span<const std::string_view> origins) {
    if (origins.empty()) return true;
    if (!r.has_origin) return false;
    for (std::string_view allowed : origins)
        if (same_ignoring_case(r.origin, allowed)) return true;
    return false;
}

HttpAnswer refuse(int status, std::string_view allow = "") {
    HttpAnswer a;
    a.status = status;
    a.allow = allow;
    return a;
}

HttpAnswer answer_upgrade(const HttpRequest& r, std::span<const std::string_view> origins) {
    if (r.method != "GET") return refuse(405, "GET");
    // A client that asks for no WebSocket, or another version of it, learns which we speak.
    if (!r.upgrade_websocket || r.version != "13") return refuse(426);
    if (!r.connection_upgrade || !is_websocket_key(r.key)) return refuse(400);
    if (!origin_allowed(r, origins)) return refuse(403);
    HttpAnswer a;
    a.action = HttpAction::kUpgrade;
    a.status = 101;
    a.subprotocol_binary = r.offers_binary;
    return a;
}

}  // namespace

bool parse_http_request(std::string_view head, HttpRequest& r) {
    r = HttpRequest{};
    std::size_t end = head.find(kCrLf);
    if (end == std::string_view::npos || !take_request_line(head.substr(0, end), r)) return false;
    HeadersSeen seen;
    for (;;) {
        const std::size_t start = end + kCrLf.size();
        end = head.find(kCrLf, start);
        if (end == std::string_view::npos) return false;
        const std::string_view line = head.substr(start, end - start);
        if (line.empty()) break;
        // No space before the colon, and no folded line (it would begin with a space).
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
        const std::string_view value = line.substr(colon + 1);
        if (!is_field_value(value) || !take_header(line.substr(0, colon), trim(value), r, seen))
            return false;
    }
    return end + kCrLf.size() == head.size() && r.host;
}

HttpAnswer answer_request(const HttpRequest& r, std::span<const std::string_view> origins) {
    if (r.path == kWebSocketPath) return answer_upgrade(r, origins);
    if (r.method != "GET" && r.method != "HEAD") return refuse(405, "GET, HEAD");
    for (const PageFile& f : kPageFiles) {
        if (f.url != r.path) continue;
        HttpAnswer a;
        a.action = HttpAction::kFile;
        a.status = 200;
        a.file = &f;
        a.send_body = r.method == "GET";
        return a;
    }
    return refuse(404);
}

std::string_view http_reason(int status) {
    switch (status) {
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 426:
            return "Upgrade Required";
        default:
            return "Internal Server Error";
    }
}

bool is_origin(std::string_view text) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (text.substr(0, scheme.size()) != scheme) continue;
        const std::string_view host = text.substr(scheme.size());
        if (host.empty()) return false;
        for (char c : host) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
                            c == '[' || c == ']';
            if (!ok) return false;
        }
        return true;
    }
    return false;
}

}  // namespace darerod
