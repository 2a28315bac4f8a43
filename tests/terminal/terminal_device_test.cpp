// The terminal device's choice of output modes from the locale and the environment.
#include <gtest/gtest.h>

#include "terminal/tty.hpp"

namespace darerod {
namespace {

TEST(TerminalOptions, GlyphsFollowTheFirstLocaleVariableThatIsSet) {
    struct Case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        const char* codeset;  // the C library's, asked only when none of the three is set
        GlyphMode glyphs;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, nullptr, "en_US.UTF-8", nullptr, GlyphMode::kUtf8,
         "LANG names UTF-8, installed or not"},
        {nullptr, nullptr, "de_DE.utf8@euro", nullptr, GlyphMode::kUtf8, "utf8 with a modifier"},
        {nullptr, nullptr, "C.UTF-8", nullptr, GlyphMode::kUtf8, "the C locale in UTF-8"},
        {nullptr, nullptr, "en_US.Utf-8", nullptr, GlyphMode::kUtf8, "the codeset in any case"},
        {nullptr, nullptr, "en_US", "UTF-8", GlyphMode::kCp437,
         "a set LANG without a codeset decides, not the C library"},
        {"C", nullptr, "en_US.UTF-8", nullptr, GlyphMode::kCp437, "LC_ALL comes first"},
        {nullptr, "en_US.ISO-8859-1", "en_US.UTF-8", nullptr, GlyphMode::kCp437,
         "LC_CTYPE before LANG"},
        {"", "en_US.UTF-8", nullptr, nullptr, GlyphMode::kUtf8, "an empty LC_ALL is not set"},
        {nullptr, nullptr, "en_US.UTF-8x", nullptr, GlyphMode::kCp437, "not quite UTF-8"},
        {nullptr, nullptr, nullptr, "UTF-8", GlyphMode::kUtf8, "none set: the C library's answer"},
        {nullptr, nullptr, nullptr, "ANSI_X3.4-1968", GlyphMode::kCp437, "none set, ASCII"},
        {nullptr, nullptr, nullptr, nullptr, GlyphMode::kCp437, "nothing at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TerminalEnvironment env{};
        env.lc_all = c.lc_all;
        env.lc_ctype = c.lc_ctype;
        env.lang = c.lang;
        env.codeset = c.codeset;
        EXPECT_EQ(options_for_environment(env).glyphs, c.glyphs);
    }
}

TEST(TerminalOptions, ColoursAndErasesFollowTheTerminal) {
    struct Case {
        const char* colorterm;
        const char* term;
        const char* sty;
        const char* tmux;
        ColorMode colors;
        bool erase_with_blanks;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, "xterm-256color", nullptr, nullptr, ColorMode::kIndexed, false, "no promise"},
        {"truecolor", "xterm-256color", nullptr, nullptr, ColorMode::kTrueColor, false,
         "truecolor"},
        {"24bit", "xterm", nullptr, nullptr, ColorMode::kTrueColor, false, "24bit"},
        {"yes", "xterm", nullptr, nullptr, ColorMode::kIndexed, false, "a COLORTERM of no promise"},
        {"truecolor", "screen.xterm-256color", "1234.pts-0.host", nullptr, ColorMode::kIndexed,
         true, "inside GNU screen, which drops 24-bit colours and erases in its own background"},
        {"truecolor", "screen", nullptr, nullptr, ColorMode::kIndexed, true,
         "TERM screen outside tmux is GNU screen"},
        {"truecolor", "screen-256color", nullptr, "/tmp/tmux-0/default,1,0", ColorMode::kTrueColor,
         false, "TERM screen inside tmux is tmux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TerminalEnvironment env{};
        env.lang = "C.UTF-8";
        env.colorterm = c.colorterm;
        env.term = c.term;
        env.sty = c.sty;
        env.tmux = c.tmux;
        const RenderOptions options = options_for_environment(env);
        EXPECT_EQ(options.colors, c.colors);
        EXPECT_EQ(options.erase_with_blanks, c.erase_with_blanks);
        EXPECT_FALSE(options.synchronized_output) << "only the terminal's own report sets it";
    }
}

// RI only where the terminal is known to honour it; REP never by name, whatever TERM says:
// only the probe's answer turns it on.
TEST(TerminalOptions, ReverseIndexOnlyWhereKnownAndRepeatNeverByName) {
    struct Case {
        const char* term;
        const char* sty;
        const char* tmux;
        bool reverse_index;
        const char* why;
    };
    const Case cases[] = {
        {"xterm-256color", nullptr, nullptr, true, "xterm's family"},
        {"xterm", nullptr, nullptr, true, "xterm itself"},
        {"XTERM-256COLOR", nullptr, nullptr, true, "in capitals, as telnet clients send it"},
        {"tmux-256color", nullptr, "/tmp/tmux-0/default,1,0", false,
         "inside tmux, TERM is not the terminal"},
        {"screen-256color", nullptr, "/tmp/tmux-0/default,1,0", false, "TERM screen inside tmux"},
        {"xterm-256color", nullptr, "/tmp/tmux-0/default,1,0", false, "xterm's TERM inside tmux"},
        {"TMUX-256COLOR", nullptr, nullptr, false, "a telnet client inside tmux"},
        {"alacritty-256color", nullptr, nullptr, true, "another terminal's 256-colour entry"},
        {"screen-256color", nullptr, nullptr, false, "GNU screen drops REP"},
        {"xterm-256color", "1234.pts-0.host", nullptr, false, "xterm's TERM inside GNU screen"},
        {"linux", nullptr, nullptr, false, "the Linux console: not known"},
        {"ansi-bbs", nullptr, nullptr, false, "a BBS client's type: not known"},
        {nullptr, nullptr, nullptr, false, "no TERM at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TerminalEnvironment env{};
        env.lang = "C.UTF-8";
        env.term = c.term;
        env.sty = c.sty;
        env.tmux = c.tmux;
        const RenderOptions options = options_for_environment(env);
        EXPECT_FALSE(options.repeat);
        EXPECT_EQ(options.reverse_index, c.reverse_index);
    }
}

TEST(TerminalOptions, OnlyADumbTerminalIsRefused) {
    TerminalEnvironment env{};
    EXPECT_FALSE(terminal_is_dumb(env)) << "no TERM at all";
    env.term = "dumb";
    EXPECT_TRUE(terminal_is_dumb(env));
    env.term = "xterm";
    EXPECT_FALSE(terminal_is_dumb(env));
}

}  // namespace
}  // namespace darerod
