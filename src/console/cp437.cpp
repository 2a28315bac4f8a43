// The code page 437 table and its reverse.
#include "console/cp437.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace darerod {

namespace {

// The glyphs as text, read only while the tables below are built by the compiler.
// clang-format off
constexpr const char* kGlyphTexts[256] = {
    /* 0x0_ */ " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    /* 0x1_ */ "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    /* 0x2_ */ " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    /* 0x3_ */ "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    /* 0x4_ */ "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    /* 0x5_ */ "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    /* 0x6_ */ "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    /* 0x7_ */ "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    /* 0x8_ */ "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    /* 0x9_ */ "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    /* 0xA_ */ "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    /* 0xB_ */ "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    /* 0xC_ */ "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    /* 0xD_ */ "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    /* 0xE_ */ "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    /* 0xF_ */ "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0",
};
// clang-format on

constexpr std::array<Utf8Glyph, 256> utf8_glyphs() {
    std::array<Utf8Glyph, 256> glyphs{};
    for (std::size_t b = 0; b < glyphs.size(); ++b) {
        const char* text = kGlyphTexts[b];
        std::size_t n = 0;
        for (; text[n] != 0; ++n)
            glyphs[b].bytes.at(n) = text[n];  // a fourth byte stops the build here
        glyphs[b].size = static_cast<std::uint8_t>(n);
    }
    return glyphs;
}

}  // namespace

constinit const std::array<Utf8Glyph, 256> kCp437Utf8 = utf8_glyphs();

namespace {

using CodePointByte = std::pair<char32_t, std::uint8_t>;
using ReverseTable = std::array<CodePointByte, 256>;

// The code point of a glyph's text (valid UTF-8 of one to three bytes, as the table holds).
constexpr char32_t glyph_code_point(const char* text) {
    const auto byte = [text](int i) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
    };
    if (byte(0) < 0x80) return byte(0);
    if (byte(0) < 0xE0) return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
}

// (code point, byte) pairs sorted by code point, made by the compiler from the table above:
// constant data, shared by every process that runs the program.
constexpr ReverseTable reverse_table() {
    ReverseTable t{};
    for (std::size_t b = 0; b < t.size(); ++b)
        t[b] = {glyph_code_point(kGlyphTexts[b]), static_cast<std::uint8_t>(b)};
    std::sort(t.begin(), t.end());
    return t;
}

constexpr ReverseTable kReverseTable = reverse_table();

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

int cp437_from_unicode(char32_t code_point) {
    if (code_point == U' ') return 32;  // byte 0 shows as a space too; typed, a space is 32
    const ReverseTable& t = kReverseTable;
    auto it = std::lower_bound(t.begin(), t.end(), CodePointByte{code_point, 0});
    if (it == t.end() || it->first != code_point) return -1;
    return it->second;
}

int decode_utf8(std::string_view text, char32_t& code_point) {
    if (text.empty()) return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07u;
    } else {
        code_point = kReplacement;  // a stray continuation byte or an invalid lead
        return 1;
    }
    int used = 1;
    for (; used <= extra && static_cast<std::size_t>(used) < text.size(); ++used) {
        const auto next = static_cast<unsigned char>(text[static_cast<std::size_t>(used)]);
        if ((next & 0xC0) != 0x80) break;
        cp = (cp << 6) | (next & 0x3Fu);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};  // overlong below these
    const bool whole = used == extra + 1;
    const bool valid =
        whole && cp >= kSmallest[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    code_point = valid ? cp : kReplacement;
    return used;
}

}  // namespace darerod
