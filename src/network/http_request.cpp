// The request head read line by line, and the answer chosen from the fixed list of the
// page's files and the one WebSocket path.
#include "network/http_request.hpp"

#include <algorithm>
#include <cstdint>

#include "console/part.hpp"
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
        const std::string_view element = trim(part(list, 0, comma));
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
    bool host = false, version = false, key = false, origin = false;
};

// One more line of a list-valued header; too many is refused rather than half read.
bool take_line(std::string_view value, HeaderList& list) {
    if (list.count == kMostListLines) return false;
    list.lines[list.count++] = value;
    return true;
}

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
        return take_line(value, r.if_none_match);
    } else if (same_ignoring_case(name, "accept-encoding")) {
        return take_line(value, r.accept_encoding);
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/1.1": the name, a digit, a dot and a digit (RFC 9112, section 2.3).
bool take_version(std::string_view text, HttpRequest& r) {
    if (text.size() != 8 || part(text, 0, 5) != "HTTP/" || !is_digit(text[5]) || text[6] != '.' ||
        !is_digit(text[7]))
        return false;
    r.major = text[5] - '0';
    r.minor = text[7] - '0';
    return true;
}

// The path of a target: an origin-form's as it stands; an absolute-form's (RFC 9112, section
// 3.2.2: a server MUST take it) after its scheme and authority, "/" when it has none. Any
// other form keeps the target whole, which names no file.
bool take_target(std::string_view target, HttpRequest& r) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() < scheme.size() ||
            !same_ignoring_case(part(target, 0, scheme.size()), scheme))
            continue;
        const std::string_view rest = part(target, scheme.size());
        const std::size_t end = rest.find_first_of("/?");
        if (end == 0 || rest.empty()) return false;  // an http URI has a host (RFC 9110, 4.2.1)
        const std::string_view path = end == std::string_view::npos ? "" : part(rest, end);
        r.path = path.empty() || path[0] == '?' ? "/" : part(path, 0, path.find('?'));
        return true;
    }
    r.path = part(target, 0, target.find('?'));
    return true;
}

// "GET /path HTTP/1.1": a method token, a target of visible characters, the version.
bool take_request_line(std::string_view line, HttpRequest& r) {
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first == std::string_view::npos ? 0 : first + 1);
    if (second == std::string_view::npos) return false;
    r.method = part(line, 0, first);
    const std::string_view target = part(line, first + 1, second - first - 1);
    if (!is_token(r.method) || target.empty() || !take_version(part(line, second + 1), r))
        return false;
    for (char c : target)
        if (c <= ' ' || c == 0x7F) return false;
    return take_target(target, r);
}

// A weight (RFC 9110, section 12.4.2) in thousandths: "0", "0.5", "1.000"; -1 if malformed.
int weight(std::string_view q) {
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
    int value = (q[0] - '0') * 1000;
    if (q.size() == 1) return value;
    if (q[1] != '.' || q.size() > 5) return -1;
    int scale = 100;
    for (char c : part(q, 2)) {
        if (!is_digit(c)) return -1;
        value += (c - '0') * scale;
        scale /= 10;
    }
    return value <= 1000 ? value : -1;
}

// The weight an Accept-Encoding element gives its coding: 1000 without ";q=", -1 if its
// parameters do not parse.
int element_weight(std::string_view parameters) {
    int q = 1000;
    while (!parameters.empty()) {
        if (parameters[0] != ';') return -1;
        parameters.remove_prefix(1);
        const std::size_t next = parameters.find(';');
        const std::string_view parameter = trim(part(parameters, 0, next));
        parameters = next == std::string_view::npos ? "" : part(parameters, next);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) return -1;
        if (same_ignoring_case(trim(part(parameter, 0, equals)), "q"))
            q = weight(trim(part(parameter, equals + 1)));
        if (q < 0) return -1;
    }
    return q;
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
    // An HTTP/1.0 request's Upgrade is ignored (RFC 9110, section 7.8): it cannot switch.
    const bool http10 = r.minor == 0;
    if (!r.upgrade_websocket || http10 || r.version != "13") return refuse(426);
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
    // Empty lines before the request line are ignored (RFC 9112, section 2.2).
    while (part(head, 0, kCrLf.size()) == kCrLf)
        head.remove_prefix(kCrLf.size());
    std::size_t end = head.find(kCrLf);
    if (end == std::string_view::npos || !take_request_line(part(head, 0, end), r)) return false;
    HeadersSeen seen;
    for (;;) {
        const std::size_t start = end + kCrLf.size();
        end = head.find(kCrLf, start);
        if (end == std::string_view::npos) return false;
        const std::string_view line = part(head, start, end - start);
        if (line.empty()) break;
        // No space before the colon, and no folded line (it would begin with a space).
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(part(line, 0, colon))) return false;
        const std::string_view value = part(line, colon + 1);
        if (!is_field_value(value) || !take_header(part(line, 0, colon), trim(value), r, seen))
            return false;
    }
    // HTTP/1.1 requires a Host; HTTP/1.0 had none.
    const bool host_required = r.major == 1 && r.minor >= 1;
    return end + kCrLf.size() == head.size() && (r.host || !host_required);
}

bool none_match_fails(const HeaderList& list, std::string_view tag) {
    const std::string_view opaque = part(tag, 1, tag.size() - 2);
    for (std::size_t i = 0; i < list.count; ++i) {
        std::string_view rest = list.lines[i];
        // 1#entity-tag: [W/] "opaque", commas between, perhaps empty elements; an opaque tag
        // may hold a comma, so the list is read tag by tag, not split at commas.
        for (;;) {
            while (!rest.empty() && (rest[0] == ',' || rest[0] == ' ' || rest[0] == '\t'))
                rest.remove_prefix(1);
            if (rest.empty()) break;
            if (rest[0] == '*') return true;
            if (part(rest, 0, 2) == "W/") rest.remove_prefix(2);  // weak comparison
            if (rest.empty() || rest[0] != '"') break;  // not a list of tags: nothing matches
            const std::size_t close = rest.find('"', 1);
            if (close == std::string_view::npos) break;
            if (part(rest, 1, close - 1) == opaque) return true;
            rest.remove_prefix(close + 1);
            rest = trim(rest);
            if (!rest.empty() && rest[0] != ',') break;
        }
    }
    return false;
}

bool accepts_gzip(const HeaderList& list) {
    int gzip = -1, identity = -1, any = -1;  // the weights given; -1: not named
    for (std::size_t i = 0; i < list.count; ++i) {
        std::string_view rest = list.lines[i];
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view element = trim(part(rest, 0, comma));
            rest = comma == std::string_view::npos ? "" : part(rest, comma + 1);
            const std::size_t semicolon = element.find(';');
            const std::string_view coding = trim(part(element, 0, semicolon));
            const int q =
                element_weight(semicolon == std::string_view::npos ? "" : part(element, semicolon));
            if (q < 0 || coding.empty()) continue;  // a malformed element says nothing
            if (same_ignoring_case(coding, "gzip") || same_ignoring_case(coding, "x-gzip"))
                gzip = std::max(gzip, q);
            else if (same_ignoring_case(coding, "identity"))
                identity = std::max(identity, q);
            else if (coding == "*")
                any = std::max(any, q);
        }
    }
    // "*" gives its weight to every coding not named. Identity, named by neither, states no
    // preference: gzip wins whatever its weight.
    if (gzip < 0) gzip = any;
    if (identity < 0) identity = any;
    return gzip > 0 && gzip >= identity;
}

HttpAnswer answer_request(const HttpRequest& r, std::span<const std::string_view> origins) {
    if (r.major != 1) return refuse(505);
    if (r.path == kWebSocketPath) return answer_upgrade(r, origins);
    if (r.method != "GET" && r.method != "HEAD") return refuse(405, "GET, HEAD");
    for (const PageFile& f : kPageFiles) {
        if (f.url != r.path) continue;
        HttpAnswer a;
        a.action = HttpAction::kFile;
        a.status = 200;
        a.file = &f;
        a.send_body = r.method == "GET";
        a.gzip = accepts_gzip(r.accept_encoding);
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
        case 414:
            return "URI Too Long";
        case 426:
            return "Upgrade Required";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Internal Server Error";
    }
}

bool is_origin(std::string_view text) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (part(text, 0, scheme.size()) != scheme) continue;
        const std::string_view host = part(text, scheme.size());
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
