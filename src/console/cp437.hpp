// Code page 437: the glyph of every byte as UTF-8, and the way back from a Unicode
// character to its byte. Bytes 0-31 and 127 show their pictures, never act as controls.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace darerod {

// One glyph's UTF-8: every code page 437 glyph lies in the Basic Multilingual Plane, so three
// bytes at most. Held as bytes rather than as pointers to strings, the table needs no
// relocation when the program starts (no private page of it in each caller's process) and a
// glyph's length is stored, not counted.
struct Utf8Glyph {
    std::array<char, 3> bytes;
    std::uint8_t size;
};

// The UTF-8 of each byte's glyph; byte 0 shows as a space and 255 as a no-break space.
extern const std::array<Utf8Glyph, 256> kCp437Utf8;

inline std::string_view cp437_glyph(std::uint8_t b) {
    const Utf8Glyph& glyph = kCp437Utf8[b];
    return {glyph.bytes.data(), glyph.size};
}

// The code page 437 byte whose glyph is `code_point`, or -1 when it has none.
// A space gives 32, never 0.
int cp437_from_unicode(char32_t code_point);

// Decodes one UTF-8 character from the front of `text`. Returns the bytes it takes (0 when
// `text` is empty); `code_point` gets the character, or U+FFFD for a malformed sequence.
int decode_utf8(std::string_view text, char32_t& code_point);

}  // namespace darerod
