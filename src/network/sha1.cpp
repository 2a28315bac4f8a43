// SHA-1 over a whole message at once (RFC 3174, section 6.1), and base64 both ways.
#include "network/sha1.hpp"

#include <bit>

namespace darerod {
namespace {

constexpr std::size_t kBlockBytes = 64;

std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

void sha1_block(std::array<std::uint32_t, 5>& h, const std::uint8_t* block) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 80; ++t)
        w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = std::rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 character, or -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
    std::array<std::uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::size_t whole = bytes.size() / kBlockBytes * kBlockBytes;
    for (std::size_t i = 0; i < whole; i += kBlockBytes)
        sha1_block(h, bytes.data() + i);
    // The tail, the 1 bit, zeros, and the length in bits: one block or two.
    std::uint8_t tail[2 * kBlockBytes] = {};
    const std::size_t rest = bytes.size() % kBlockBytes;  // under a block, as the compiler sees
    for (std::size_t i = 0; i < rest; ++i)
        tail[i] = bytes[whole + i];
    tail[rest] = 0x80;
    const std::size_t tail_size = rest + 1 + 8 <= kBlockBytes ? kBlockBytes : 2 * kBlockBytes;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_size - 1 - static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t i = 0; i < tail_size; i += kBlockBytes)
        sha1_block(h, tail + i);
    Sha1Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

void base64_encode(std::span<const std::uint8_t> in, char* out) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t left = in.size() - i;
        const std::uint32_t group = std::uint32_t{in[i]} << 16 |
                                    (left > 1 ? std::uint32_t{in[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{in[i + 2]} : 0);
        out[o++] = kBase64[group >> 18 & 63];
        out[o++] = kBase64[group >> 12 & 63];
        out[o++] = left > 1 ? kBase64[group >> 6 & 63] : '=';
        out[o++] = left > 2 ? kBase64[group & 63] : '=';
    }
}

bool base64_decode(std::string_view in, std::uint8_t* out, std::size_t room, std::size_t& length) {
    if (in.size() % 4 != 0) return false;
    length = 0;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        const int pad = !last ? 0 : in[i + 3] != '=' ? 0 : in[i + 2] != '=' ? 1 : 2;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = j >= 4 - static_cast<std::size_t>(pad) ? 0 : base64_value(in[i + j]);
            if (v < 0) return false;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        // The bits under the padding must be 0, so that each byte string has one spelling.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) return false;
        const std::size_t count = 3 - static_cast<std::size_t>(pad);
        if (length + count > room) return false;
        for (std::size_t j = 0; j < count; ++j)
            out[length++] = static_cast<std::uint8_t>(group >> (16 - 8 * j));
    }
    return true;
}

}  // namespace darerod
