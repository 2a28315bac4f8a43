// libFuzzer target for the web road's parsers: any bytes as a request head (parsed and
// answered), and the same bytes as a client's frames, read in the session's 512-byte chunks,
// their payload fed to the telnet layer and the key decoder behind it. The answer is always
// one the service sends, a file only from the page's list; the reader never writes more data
// than it read, keeps its record in bounds, and stops for good at a close.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/key_checks.hpp"
#include "network/http_request.hpp"
#include "network/telnet.hpp"
#include "network/websocket.hpp"
#include "terminal/key_decoder.hpp"

namespace {

using darerod::FrameState;
using darerod::WebSocketReader;

constexpr std::size_t kChunk = 512;  // what the session reads at a time

void check(bool ok) {
    if (!ok) std::abort();
}

void check_answer(std::string_view head) {
    darerod::HttpRequest request;
    if (!darerod::parse_http_request(head, request)) return;
    // The views lie inside the head (an absolute-form target without a path has the path "/").
    const auto inside = [&](std::string_view part) {
        return part.data() >= head.data() && part.data() + part.size() <= head.data() + head.size();
    };
    for (std::string_view part : {request.method, request.key, request.origin})
        check(part.empty() || inside(part));
    check(request.path.empty() || inside(request.path) || request.path == "/");
    const std::string_view origins[] = {"https://bbs.example"};
    for (std::size_t n : {std::size_t{0}, std::size_t{1}}) {
        const darerod::HttpAnswer a = darerod::answer_request(request, {origins, n});
        switch (a.action) {
            case darerod::HttpAction::kFile:
                check(a.file >= std::begin(darerod::kPageFiles) &&
                      a.file < std::end(darerod::kPageFiles) && a.file->url == request.path);
                break;
            case darerod::HttpAction::kUpgrade:
                check(a.status == 101 && request.path == darerod::kWebSocketPath &&
                      request.method == "GET" && request.version == "13");
                break;
            case darerod::HttpAction::kRefuse:
                check(a.status == 400 || a.status == 403 || a.status == 404 || a.status == 405 ||
                      a.status == 426 || a.status == 505);
                break;
        }
    }
    // The list headers' views lie inside the head too, and reading them never fails.
    for (const darerod::HeaderList* list : {&request.if_none_match, &request.accept_encoding}) {
        check(list->count <= darerod::kMostListLines);
        for (std::size_t i = 0; i < list->count; ++i)
            check(inside(list->lines[i]));
    }
    (void)darerod::accepts_gzip(request.accept_encoding);
    // Whatever the list, "*" or a tag it names matches, and a tag it cannot hold does not.
    const bool star = darerod::none_match_fails(request.if_none_match, "\"\"");
    check(!darerod::none_match_fails(request.if_none_match, "\"\x01\"") || star ||
          head.find('\x01') != std::string_view::npos);
}

void check_reader(const WebSocketReader& r) {
    check(r.state <= FrameState::kEnded && r.mask_bytes <= 4 && r.mask_index < 4);
    check(r.control_length <= darerod::kMostControlBytes &&
          r.pong_length <= darerod::kMostControlBytes);
    check(r.message_length <= darerod::kMostMessageBytes);
    check(r.utf8.owed <= 3 && r.utf8.low >= 0x80 && r.utf8.high <= 0xBF &&
          r.utf8.low < r.utf8.high);
    // Only a broken frame, text that is not UTF-8 or a long message ends reading unasked.
    if (r.state == FrameState::kEnded && !r.closed_by_client)
        check(r.close_code == darerod::kCloseProtocolError ||
              r.close_code == darerod::kCloseNotUtf8 || r.close_code == darerod::kCloseTooBig);
    check((r.state == FrameState::kEnded) == (r.close_code != 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_answer({reinterpret_cast<const char*>(data), size});

    WebSocketReader reader;
    darerod::Telnet telnet;
    darerod::TelnetReplies replies;
    darerod::KeyDecoder decoder;
    darerod::OwnKeyRing ring;
    darerod::telnet_start(telnet, replies);
    std::uint8_t payload[kChunk];
    for (std::size_t at = 0; at < size; at += kChunk) {
        const std::size_t n = size - at < kChunk ? size - at : kChunk;
        const bool ended = reader.state == FrameState::kEnded;
        const std::uint16_t code = reader.close_code;
        const std::size_t got = darerod::websocket_receive(reader, data + at, n, payload);
        check(got <= n);
        check(!ended || (got == 0 && reader.close_code == code));  // nothing after the end
        check_reader(reader);
        reader.pong_waiting = false;
        for (std::size_t i = 0; i < got; ++i) {
            const int v = darerod::telnet_receive(telnet, payload[i], replies);
            if (v >= 0) darerod::decode_key_byte(decoder, static_cast<std::uint8_t>(v), ring);
            darerod::fuzz::drain_keys(ring);
        }
        check(!replies.dropped);
        replies.size = 0;
    }
    return 0;
}
