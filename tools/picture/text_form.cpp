// The text form writer and its strict parser: whatever the parser accepts, the writer gives
// back byte for byte.
#include "picture/text_form.hpp"

#include <charconv>
#include <vector>

#include "console/cp437.hpp"

namespace darerod {
namespace {

// Both headers end in a space, and the size follows directly.
constexpr std::string_view kPictureHeader = "DaRERod picture ";
constexpr std::string_view kScreenHeader = "DaRERod screen ";
constexpr std::string_view kGlyphsTitle = "glyphs";
constexpr std::string_view kForegroundTitle = "foreground";
constexpr std::string_view kBackgroundTitle = "background";
constexpr std::string_view kNulGlyph = "\u2400";  // byte 0, so that it differs from a space
constexpr char kFrame = '|';
constexpr char kUnwrittenMark = '-';
// A digit's position is its value. Lower case is absent, so the parser refuses "a" where the
// writer would give "A".
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// ---- Writing ----

std::string glyph_of(const Picture& picture, int x, int y) {
    // An unwritten cell looks like a written space in this layer; only the "-" in the colour
    // layers tells them apart.
    if (!picture.is_written(x, y)) return " ";
    const std::uint8_t ch = picture.at(x, y).ch;
    return ch == 0 ? std::string(kNulGlyph) : std::string(cp437_glyph(ch));
}

// Shift 0 gives the foreground, shift 4 the background with the blink bit on top: attribute 0x9E
// gives "E" and "9".
char nibble_of(const Picture& picture, int x, int y, int shift) {
    if (!picture.is_written(x, y)) return kUnwrittenMark;
    return kHexDigits[static_cast<std::size_t>((picture.at(x, y).attr >> shift) & 0x0F)];
}

// `cell_text` gets positions counted from 1 and may return several bytes, as glyphs are UTF-8. A
// glyph row can therefore be longer in bytes than the picture is wide.
template <typename CellText>
void write_layer(std::string& out, std::string_view title, const Picture& picture,
                 CellText cell_text) {
    out.append(title).push_back('\n');
    for (int y = 1; y <= picture.height; ++y) {
        out.push_back(kFrame);
        for (int x = 1; x <= picture.width; ++x)
            out += cell_text(x, y);
        out.push_back(kFrame);
        out.push_back('\n');
    }
}

// ---- Parsing ----

struct Lines {
    // What has not been taken yet. It is a view, as are the lines handed out, so the caller's text
    // must outlive them.
    std::string_view text;
    int number = 0;  // of the line last taken, from 1

    // Names the line last taken, so a line has to be checked before the next one is taken.
    [[noreturn]] void fail(const std::string& why) const {
        throw PictureError("line " + std::to_string(number) + ": " + why);
    }
    [[noreturn]] void fail_at(int column, const std::string& why) const {
        fail("cell " + std::to_string(column) + ": " + why);
    }
    std::string_view take() {
        // Counted before the search, so that a missing line is reported under the number it would
        // have had.
        ++number;
        const std::size_t end = text.find('\n');
        // The last line needs its line end too, as the writer ends every line with one.
        if (end == std::string_view::npos)
            fail(text.empty() ? "the text ends early" : "the line has no line end");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (!line.empty() && line.back() == '\r') fail("a carriage return ends the line");
        return line;
    }
    void expect(std::string_view wanted) {
        if (take() != wanted) fail("expected \"" + std::string(wanted) + "\"");
    }
    // The row between its two frames.
    std::string_view take_row() {
        const std::string_view line = take();
        // The size test comes first: front() and back() need a character, and a lone "|" would
        // otherwise pass as both frames.
        if (line.size() < 2 || line.front() != kFrame || line.back() != kFrame)
            fail("a layer row must start and end with \"|\"");
        // Only the outer frames are cut, so a "|" drawn in the picture survives: "|a|b|" gives
        // "a|b".
        return line.substr(1, line.size() - 2);
    }
};

int parse_size(Lines& lines, std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text, so "80 " and "80x" fail, as does a value too large
    // for int. A negative number passes here and is refused by make_picture.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        lines.fail("the header's size must read <columns>x<rows>");
    return value;
}

Picture parse_header(Lines& lines, bool& screen) {
    std::string_view line = lines.take();
    screen = line.starts_with(kScreenHeader);
    if (!screen && !line.starts_with(kPictureHeader))
        lines.fail("expected \"DaRERod picture <columns>x<rows>\" or \"DaRERod screen 80x25\"");
    line.remove_prefix(screen ? kScreenHeader.size() : kPictureHeader.size());
    // Splits at the first "x"; a second one lands in the height and fails there.
    const std::size_t by = line.find('x');
    if (by == std::string_view::npos) lines.fail("the header's size must read <columns>x<rows>");
    const int width = parse_size(lines, line.substr(0, by));
    const int height = parse_size(lines, line.substr(by + 1));
    if (screen && (width != kScreenColumns || height != kScreenRows))
        lines.fail("a screen is 80x25");
    // make_picture knows nothing of lines, so its range error is thrown again through `lines` to
    // name the header line.
    try {
        return make_picture(width, height);
    } catch (const PictureError& e) {
        lines.fail(e.what());
    }
}

// `text` in double quotes, then `after`. (Built by appending: g++ 12 at -O3 warns falsely of
// overlapping copies in a chain of string operator+ that starts with a literal.)
std::string quoted(std::string_view text, std::string_view after) {
    std::string s;
    s.reserve(text.size() + after.size() + 2);
    s += '"';
    s += text;
    s += '"';
    s += after;
    return s;
}

// Glyph codes of one row; -1 stands for a space (which may be an unwritten cell).
constexpr int kSpaceGlyph = -1;

// Walks the row glyph by glyph, since a glyph's byte length varies and the width can only be
// checked by counting decoded glyphs.
std::vector<int> parse_glyph_row(Lines& lines, std::string_view row, int width) {
    std::vector<int> glyphs;
    while (!row.empty()) {
        const int column = static_cast<int>(glyphs.size()) + 1;
        // Checked before decoding, so an overlong row stops at its first extra glyph and the test
        // after the loop is left with short rows.
        if (column > width) lines.fail("more than " + std::to_string(width) + " glyphs");
        char32_t code_point = 0;
        const int used = decode_utf8(row, code_point);
        const std::string_view glyph = row.substr(0, static_cast<std::size_t>(used));
        row.remove_prefix(static_cast<std::size_t>(used));
        const int ch = glyph == kNulGlyph ? 0 : cp437_from_unicode(code_point);
        if (ch < 0) lines.fail_at(column, quoted(glyph, " is no code page 437 glyph"));
        // A space is kept apart from the other glyphs because its meaning stays open until
        // fill_row sees the colour layers.
        glyphs.push_back(ch == ' ' ? kSpaceGlyph : ch);
    }
    if (static_cast<int>(glyphs.size()) != width)
        lines.fail(std::to_string(glyphs.size()) + " glyphs where the picture has " +
                   std::to_string(width));
    return glyphs;
}

// Nibbles of one row; -1 stands for the unwritten mark.
std::vector<int> parse_nibble_row(Lines& lines, std::string_view row, int width) {
    // Each valid cell is one byte here, so unlike in a glyph row the byte count can be compared
    // with the width at once.
    if (static_cast<int>(row.size()) != width)
        lines.fail(std::to_string(row.size()) + " cells where the picture has " +
                   std::to_string(width));
    std::vector<int> nibbles;
    for (const char c : row) {
        const std::size_t digit = kHexDigits.find(c);
        // "-" is not among the hex digits either, so it has to be excluded before a failed search
        // counts as a fault.
        if (c != kUnwrittenMark && digit == std::string_view::npos)
            lines.fail_at(static_cast<int>(nibbles.size()) + 1,
                          quoted(std::string_view(&c, 1), " is neither 0-9, A-F nor \"-\""));
        nibbles.push_back(c == kUnwrittenMark ? -1 : static_cast<int>(digit));
    }
    return nibbles;
}

using Layer = std::vector<std::vector<int>>;

// Each background row is checked against the other layers as it is read, so that a fault
// names the line it is on.
void fill_row(Lines& lines, Picture& picture, int y, const std::vector<int>& glyphs,
              const std::vector<int>& fg, const std::vector<int>& bg, bool screen) {
    // The three rows must hold `width` entries each, which the row parsers ensure. Faults found
    // here carry the number of the background row's line.
    for (int x = 1; x <= picture.width; ++x) {
        const auto i = static_cast<std::size_t>(x - 1);
        // The foreground decides, and the next test makes the background agree, so a negative
        // nibble never reaches the shift below.
        const bool unwritten = fg[i] < 0;
        if (unwritten != (bg[i] < 0))
            lines.fail_at(x, "\"-\" must stand in both colour layers or in neither");
        if (unwritten && glyphs[i] != kSpaceGlyph)
            lines.fail_at(x, "an unwritten cell must show a space in the glyph layer");
        if (unwritten && screen) lines.fail_at(x, "a screen has no unwritten cells");
        // make_picture has already left this cell unwritten.
        if (unwritten) continue;
        const int ch = glyphs[i] == kSpaceGlyph ? ' ' : glyphs[i];
        // The attribute is put together from its nibbles: background 9 and foreground 14 give
        // 0x9E.
        picture.set(
            x, y,
            Cell{static_cast<std::uint8_t>(ch), static_cast<std::uint8_t>(bg[i] << 4 | fg[i])});
    }
}

}  // namespace

// The layers must keep the order in which parse_text_form expects them. With kScreen the text
// parses again only if the picture is 80x25 and fully written, which is not checked here.
std::string write_text_form(const Picture& picture, TextFormKind kind) {
    std::string out(kind == TextFormKind::kScreen ? kScreenHeader : kPictureHeader);
    out += std::to_string(picture.width) + "x" + std::to_string(picture.height) + "\n";
    write_layer(out, kGlyphsTitle, picture, [&](int x, int y) { return glyph_of(picture, x, y); });
    write_layer(out, kForegroundTitle, picture,
                [&](int x, int y) { return std::string(1, nibble_of(picture, x, y, 0)); });
    write_layer(out, kBackgroundTitle, picture,
                [&](int x, int y) { return std::string(1, nibble_of(picture, x, y, 4)); });
    return out;
}

Picture parse_text_form(std::string_view text) {
    Lines lines{text};
    bool screen = false;
    Picture picture = parse_header(lines, screen);
    // Two whole layers are held back because a cell is complete only when its background nibble
    // arrives; the third layer is then merged row by row.
    Layer glyphs;
    Layer foreground;
    lines.expect(kGlyphsTitle);
    for (int y = 1; y <= picture.height; ++y)
        glyphs.push_back(parse_glyph_row(lines, lines.take_row(), picture.width));
    lines.expect(kForegroundTitle);
    for (int y = 1; y <= picture.height; ++y)
        foreground.push_back(parse_nibble_row(lines, lines.take_row(), picture.width));
    lines.expect(kBackgroundTitle);
    for (int y = 1; y <= picture.height; ++y) {
        const std::vector<int> background =
            parse_nibble_row(lines, lines.take_row(), picture.width);
        const auto row = static_cast<std::size_t>(y - 1);
        fill_row(lines, picture, y, glyphs[row], foreground[row], background, screen);
    }
    if (!lines.text.empty()) {
        // No line was taken for the leftover text, so the count is moved on by hand to name the
        // first surplus line.
        ++lines.number;
        lines.fail("text after the last background row");
    }
    return picture;
}

}  // namespace darerod
