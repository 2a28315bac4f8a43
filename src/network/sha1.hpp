// SHA-1 (RFC 3174) and base64 (RFC 4648), as small as the WebSocket handshake needs them: the
// accept key is the base64 of a SHA-1, and the client's key is base64 of 16 bytes. SHA-1 here
// proves nothing about anyone; it only shows the server read the handshake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace darerod {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::span<const std::uint8_t> bytes);

// The base64 length of n bytes, padded.
constexpr std::size_t base64_length(std::size_t n) {
    return (n + 2) / 3 * 4;
}
// Writes base64_length(in.size()) characters of the standard alphabet, padded with '='.
void base64_encode(std::span<const std::uint8_t> in, char* out);
// Decodes padded base64 of the standard alphabet in its one canonical form (unused bits 0,
// padding exactly where due); false for anything else or for more than `room` bytes.
bool base64_decode(std::string_view in, std::uint8_t* out, std::size_t room, std::size_t& length);

}  // namespace darerod
