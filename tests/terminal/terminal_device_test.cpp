// The terminal device's choice of output modes from the locale and the environment.
#include <gtest/gtest.h>

#include "terminal/tty.hpp"

namespace darerod {
namespace {

TEST(TerminalOptions, FollowTheLocaleAndColorterm) {
    struct Case {
        const char* codeset;
        const char* colorterm;
        GlyphMode glyphs;
        ColorMode colors;
        const char* why;
    };
    const Case cases[] = {
        {"UTF-8", nullptr, GlyphMode::kUtf8, ColorMode::kIndexed, "a UTF-8 locale"},
        {"utf8", "", GlyphMode::kUtf8, ColorMode::kIndexed, "the codeset in lower case"},
        {"ANSI_X3.4-1968", nullptr, GlyphMode::kCp437, ColorMode::kIndexed, "the C locale"},
        {"ISO-8859-1", nullptr, GlyphMode::kCp437, ColorMode::kIndexed, "a Latin-1 locale"},
        {"UTF-8x", nullptr, GlyphMode::kCp437, ColorMode::kIndexed, "not quite UTF-8"},
        {nullptr, nullptr, GlyphMode::kCp437, ColorMode::kIndexed, "no codeset at all"},
        {"UTF-8", "truecolor", GlyphMode::kUtf8, ColorMode::kTrueColor, "COLORTERM=truecolor"},
        {"UTF-8", "24bit", GlyphMode::kUtf8, ColorMode::kTrueColor, "COLORTERM=24bit"},
        {"C", "truecolor", GlyphMode::kCp437, ColorMode::kTrueColor, "colours apart from glyphs"},
        {"UTF-8", "yes", GlyphMode::kUtf8, ColorMode::kIndexed, "COLORTERM that promises nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const RenderOptions options = options_for_environment(c.codeset, c.colorterm);
        EXPECT_EQ(options.glyphs, c.glyphs);
        EXPECT_EQ(options.colors, c.colors);
        EXPECT_FALSE(options.synchronized_output) << "only the terminal's own report sets it";
    }
}

}  // namespace
}  // namespace darerod
