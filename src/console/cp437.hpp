// Code page 437: the glyph of every byte as UTF-8, and the way back from a Unicode
// character to its byte. Bytes 0-31 and 127 show their pictures, never act as controls.
#pragma once

#include <cstdint>
#include <string_view>

namespace darerod {

// The UTF-8 of each byte's glyph; byte 0 shows as a space and 255 as a no-break space.
extern const char* const kCp437Utf8[256];

inline std::string_view cp437_glyph(std::uint8_t b) {
    return kCp437Utf8[b];
}

// The code page 437 byte whose glyph is `code_point`, or -1 when it has none.
// A space gives 32, never 0.
int cp437_from_unicode(char32_t code_point);

// Decodes one UTF-8 character from the front of `text`. Returns the bytes it takes (0 when
// `text` is empty); `code_point` gets the character, or U+FFFD for a malformed sequence.
int decode_utf8(std::string_view text, char32_t& code_point);

}  // namespace darerod
