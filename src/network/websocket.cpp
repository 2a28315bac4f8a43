// The WebSocket frame reader, one byte at a time through its states, and the frames we send.
#include "network/websocket.hpp"

#include <cstring>

#include "network/sha1.hpp"

namespace darerod {
namespace {

constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;  // no extension is negotiated: always 0
constexpr std::uint8_t kMaskBit = 0x80;

bool is_control(std::uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

void end_reading(WebSocketReader& r, std::uint16_t code) {
    r.state = FrameState::kEnded;
    r.close_code = code;
}

// A close frame's payload: empty, or a status code a peer may send and a reason in UTF-8.
void take_close(WebSocketReader& r) {
    r.closed_by_client = true;
    if (r.control_length == 0) return end_reading(r, kCloseNormal);
    const unsigned code = unsigned{r.control[0]} << 8 | r.control[1];
    const bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                         (code >= 3000 && code <= 4999);
    if (r.control_length == 1 || !allowed) {
        r.closed_by_client = false;
        return end_reading(r, kCloseProtocolError);
    }
    Utf8Check reason;
    bool utf8 = true;
    for (std::size_t i = 2; i < r.control_length && utf8; ++i)
        utf8 = utf8_take(reason, r.control[i]);
    if (!utf8 || reason.owed != 0) {
        r.closed_by_client = false;
        return end_reading(r, kCloseNotUtf8);
    }
    end_reading(r, static_cast<std::uint16_t>(code));
}

void end_frame(WebSocketReader& r) {
    r.state = FrameState::kOpcode;
    if (r.opcode == kOpPing) {
        r.pong_waiting = true;  // only the latest ping is answered (section 5.5.3)
        r.pong_payload = r.control;
        r.pong_length = r.control_length;
    } else if (r.opcode == kOpClose) {
        take_close(r);
    } else if (!is_control(r.opcode) && r.fin) {
        if (r.text && r.utf8.owed != 0) return end_reading(r, kCloseNotUtf8);  // half a character
        r.in_message = false;
        r.message_length = 0;
    }
}

// The first header byte: a frame that fits in the message sequence, or the end.
void take_opcode(WebSocketReader& r, std::uint8_t byte) {
    r.fin = (byte & kFinBit) != 0;
    r.opcode = byte & 0x0F;
    const bool known = r.opcode <= kOpBinary || (r.opcode >= kOpClose && r.opcode <= kOpPong);
    bool fits = false;
    if (is_control(r.opcode))
        fits = r.fin;  // control frames are never fragmented
    else if (r.opcode == kOpContinuation)
        fits = r.in_message;
    else
        fits = !r.in_message;
    if ((byte & kReservedBits) != 0 || !known || !fits) return end_reading(r, kCloseProtocolError);
    if (r.opcode == kOpText || r.opcode == kOpBinary) {
        r.in_message = true;
        r.text = r.opcode == kOpText;
        r.utf8 = Utf8Check{};
    }
    r.state = FrameState::kLength;
}

// The length is known: control frames are small, and a message stays under its limit.
void take_length(WebSocketReader& r) {
    if (is_control(r.opcode) && r.length > kMostControlBytes)
        return end_reading(r, kCloseProtocolError);
    if (!is_control(r.opcode)) {
        if (r.length > kMostMessageBytes - r.message_length) return end_reading(r, kCloseTooBig);
        r.message_length += r.length;
    }
    r.remaining = r.length;
    r.control_length = 0;
    r.mask_bytes = 0;
    r.mask_index = 0;
    r.state = FrameState::kMask;
}

void take_length_byte(WebSocketReader& r, std::uint8_t byte) {
    if ((byte & kMaskBit) == 0) return end_reading(r, kCloseProtocolError);  // section 5.1
    const std::uint8_t length = byte & 0x7F;
    r.length = 0;
    if (length < 126) {
        r.length = length;
        return take_length(r);
    }
    r.length_bytes = length == 126 ? 2 : 8;
    r.state = FrameState::kExtendedLength;
}

void take_extended_length_byte(WebSocketReader& r, std::uint8_t byte) {
    r.length = r.length << 8 | byte;
    if (--r.length_bytes != 0) return;
    if (r.length >> 63 != 0) return end_reading(r, kCloseProtocolError);
    take_length(r);
}

}  // namespace

bool utf8_take(Utf8Check& c, std::uint8_t byte) {
    if (c.owed > 0) {
        if (byte < c.low || byte > c.high) return false;
        --c.owed;
        c.low = 0x80;
        c.high = 0xBF;
        return true;
    }
    if (byte < 0x80) return true;
    // The lead byte: how many follow, and the range of the first of them.
    if (byte >= 0xC2 && byte <= 0xDF) {
        c.owed = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        c.owed = 2;
        if (byte == 0xE0) c.low = 0xA0;   // no overlong form
        if (byte == 0xED) c.high = 0x9F;  // no surrogate
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        c.owed = 3;
        if (byte == 0xF0) c.low = 0x90;   // no overlong form
        if (byte == 0xF4) c.high = 0x8F;  // nothing past U+10FFFF
    } else {
        return false;  // a continuation byte alone, C0, C1 (overlong) or F5-FF
    }
    return true;
}

std::size_t websocket_frame_header(std::uint8_t opcode, std::uint64_t length, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(kFinBit | opcode);
    if (length < 126) {
        out[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    const int bytes = length <= 0xFFFF ? 2 : 8;
    out[1] = bytes == 2 ? 126 : 127;
    for (int i = 0; i < bytes; ++i)
        out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (bytes - 1 - i)));
    return 2 + static_cast<std::size_t>(bytes);
}

std::size_t websocket_wrap(std::uint8_t* out, std::size_t length) {
    std::uint8_t header[kMostFrameHeaderBytes];
    const std::size_t n = websocket_frame_header(kOpBinary, length, header);
    std::memmove(out + n, out + kMostFrameHeaderBytes, length);
    std::memcpy(out, header, n);
    return n + length;
}

std::size_t websocket_close_frame(std::uint16_t code, std::uint8_t* out) {
    websocket_frame_header(kOpClose, 2, out);
    out[2] = static_cast<std::uint8_t>(code >> 8);
    out[3] = static_cast<std::uint8_t>(code);
    return kCloseFrameBytes;
}

std::array<char, kAcceptKeyLength> websocket_accept_key(std::string_view key) {
    // The key as sent (at most a few dozen bytes: the request parser took it) and the GUID.
    std::array<std::uint8_t, 128> joined{};
    std::size_t n = 0;
    for (std::string_view part : {key, kHandshakeGuid})
        for (char c : part)
            if (n < joined.size()) joined[n++] = static_cast<std::uint8_t>(c);
    const Sha1Digest digest = sha1({joined.data(), n});
    std::array<char, kAcceptKeyLength> accept{};
    static_assert(base64_length(sizeof(Sha1Digest)) == kAcceptKeyLength);
    base64_encode(digest, accept.data());
    return accept;
}

std::size_t websocket_receive(WebSocketReader& r, const std::uint8_t* in, std::size_t n,
                              std::uint8_t* data) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < n && r.state != FrameState::kEnded; ++i) {
        const std::uint8_t byte = in[i];
        switch (r.state) {
            case FrameState::kOpcode:
                take_opcode(r, byte);
                break;
            case FrameState::kLength:
                take_length_byte(r, byte);
                break;
            case FrameState::kExtendedLength:
                take_extended_length_byte(r, byte);
                break;
            case FrameState::kMask:
                r.mask[r.mask_bytes++] = byte;
                if (r.mask_bytes == 4) {
                    r.state = FrameState::kPayload;
                    if (r.remaining == 0) end_frame(r);
                }
                break;
            case FrameState::kPayload: {
                const auto plain = static_cast<std::uint8_t>(byte ^ r.mask[r.mask_index]);
                r.mask_index = (r.mask_index + 1) & 3;
                if (is_control(r.opcode)) {
                    r.control[r.control_length++] = plain;
                } else if (r.text && !utf8_take(r.utf8, plain)) {
                    end_reading(r, kCloseNotUtf8);
                    break;
                } else {
                    data[out++] = plain;
                }
                if (--r.remaining == 0) end_frame(r);
                break;
            }
            case FrameState::kEnded:
                break;
        }
    }
    return out;
}

}  // namespace darerod
