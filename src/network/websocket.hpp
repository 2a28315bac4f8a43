// WebSocket frames (RFC 6455), without the connection: the accept key of the opening
// handshake, the headers of the frames we send, and a byte-at-a-time reader of the client's
// frames that hands on the bytes of text and binary messages and notes what the client asks
// for (a pong, a close) or where it broke the protocol. It writes a WebSocketReader record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace darerod {

// ---- Frames (RFC 6455, section 5.2) ----

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

constexpr std::uint16_t kCloseNormal = 1000;         // the session is over
constexpr std::uint16_t kCloseProtocolError = 1002;  // a frame broke the protocol
constexpr std::uint16_t kCloseNotUtf8 = 1007;        // text that is not UTF-8 (section 8.1)
constexpr std::uint16_t kCloseTooBig = 1009;         // a message longer than we take

// The most bytes of one message from the client, its fragments joined.
constexpr std::uint64_t kMostMessageBytes = 64 * 1024;
// The most payload of a control frame (section 5.5).
constexpr std::size_t kMostControlBytes = 125;
// The longest header of a frame we send (unmasked: 2 bytes and a 64-bit length).
constexpr std::size_t kMostFrameHeaderBytes = 10;
// A close frame with its status code and no reason.
constexpr std::size_t kCloseFrameBytes = 4;

// Writes the header of a final, unmasked frame carrying `length` payload bytes; returns its size.
std::size_t websocket_frame_header(std::uint8_t opcode, std::uint64_t length, std::uint8_t* out);
// Makes the `length` bytes at out + kMostFrameHeaderBytes one final, unmasked binary message
// that starts at out; returns its size.
std::size_t websocket_wrap(std::uint8_t* out, std::size_t length);
// Writes a close frame with the status code; returns kCloseFrameBytes.
std::size_t websocket_close_frame(std::uint16_t code, std::uint8_t* out);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key (section 4.2.2).
constexpr std::size_t kAcceptKeyLength = 28;
std::array<char, kAcceptKeyLength> websocket_accept_key(std::string_view key);

// ---- Reading the client's frames ----

// UTF-8 checked a byte at a time (RFC 3629): the bytes still owed by the character begun, and
// the range the next of them must fall in (which rules out overlong forms, surrogates and
// code points past U+10FFFF). A character may be split between any two bytes.
struct Utf8Check {
    std::uint8_t owed = 0;     // continuation bytes still to come, 0-3
    std::uint8_t low = 0x80;   // the next continuation byte's least value
    std::uint8_t high = 0xBF;  // and its greatest
};
// Takes one byte; false if the text is not UTF-8 from there on.
bool utf8_take(Utf8Check& check, std::uint8_t byte);

enum class FrameState : std::uint8_t {
    kOpcode,          // the first header byte: FIN, reserved bits, opcode
    kLength,          // the second: MASK and the 7-bit length
    kExtendedLength,  // 2 or 8 bytes of length follow
    kMask,            // the 4 bytes of the masking key
    kPayload,         // the payload, unmasked as it comes
    kEnded,           // a close came or the protocol broke: nothing more is read
};

struct WebSocketReader {
    FrameState state = FrameState::kOpcode;  // the reader's state
    // The frame being read.
    std::uint8_t opcode = 0;             // its opcode
    bool fin = false;                    // it ends its message
    std::uint8_t length_bytes = 0;       // extended length bytes still to come, 0-8
    std::uint64_t length = 0;            // its payload length
    std::uint64_t remaining = 0;         // payload bytes still to come
    std::array<std::uint8_t, 4> mask{};  // its masking key
    std::uint8_t mask_bytes = 0;         // masking key bytes read, 0-4
    std::uint8_t mask_index = 0;         // the key byte for the next payload byte, 0-3
    // The data message being read, across its fragments.
    bool in_message = false;           // a text or binary message has begun and not ended
    bool text = false;                 // it is a text message: its bytes must be UTF-8
    Utf8Check utf8;                    // the text message's UTF-8 so far, across its fragments
    std::uint64_t message_length = 0;  // its bytes so far, the current frame's counted whole
    // A control frame's payload, kept whole until the frame ends.
    std::array<std::uint8_t, kMostControlBytes> control{};
    std::size_t control_length = 0;  // 0 .. kMostControlBytes

    // What the client asked for; the caller clears each when it has acted on it.
    bool pong_waiting = false;  // a ping came: pong with pong_payload (the latest ping's)
    std::array<std::uint8_t, kMostControlBytes> pong_payload{};  // what the pong carries back
    std::size_t pong_length = 0;                                 // 0 .. kMostControlBytes
    // Nonzero once the reader has ended: the status code to close the connection with.
    std::uint16_t close_code = 0;
    bool closed_by_client = false;  // the client sent a close; else the protocol broke
};

// Feeds bytes from the client: the bytes of text and binary messages go to `data`, which has
// room for n; returns how many. A message's bytes go on as they come: its length is checked
// at each frame's header, before any byte of that frame. Both kinds carry telnet bytes, but a
// text message must be UTF-8 (as must a close's reason): its bytes are checked as they come,
// and the first that breaks it (or a message that ends inside a character) ends reading with
// 1007; the bytes before it have gone on. After a close or a broken frame the rest is ignored.
std::size_t websocket_receive(WebSocketReader& reader, const std::uint8_t* in, std::size_t n,
                              std::uint8_t* data);

}  // namespace darerod
