// The terminal device: the session on the POSIX terminal of standard input and output, in
// raw mode, with every resize and job-control stop handled, and the terminal given back as it
// was found on every way out.
#pragma once

#include "terminal/render.hpp"
#include "terminal/session.hpp"

namespace darerod {

// How glyphs go out: as the locale or the far end says, or decided by an option.
enum class GlyphChoice : std::uint8_t { kAuto, kCp437, kUtf8 };

// What the environment says about the terminal; any of these may be null.
struct TerminalEnvironment {
    const char* lc_all;     // $LC_ALL
    const char* lc_ctype;   // $LC_CTYPE
    const char* lang;       // $LANG
    const char* codeset;    // the C library's codeset, asked only when none of the three is set
    const char* colorterm;  // $COLORTERM: "truecolor" or "24bit" promise 24-bit colour
    const char* term;       // $TERM
    const char* sty;        // $STY: set inside GNU screen
    const char* tmux;       // $TMUX: set inside tmux
};

// The environment of this process.
TerminalEnvironment read_terminal_environment();

// UTF-8 when the first of LC_ALL, LC_CTYPE and LANG that is set names the codeset UTF-8 (or
// utf8, in any case), whether or not that locale is installed; the C library's codeset only
// when none of them is set.
bool locale_is_utf8(const TerminalEnvironment& env);

// The output modes: glyphs by the locale; 24-bit colour where COLORTERM promises it, but never
// inside GNU screen, which drops such colours, and which erases in its default background.
RenderOptions options_for_environment(const TerminalEnvironment& env);

// A terminal without cursor movement or colour (TERM=dumb) cannot show the program.
bool terminal_is_dumb(const TerminalEnvironment& env);

// Runs `body` with the console on the terminal. When standard input or output is no terminal,
// or the terminal cannot show the program, it writes one line to standard error and returns 1.
// Otherwise it never returns: the program ends through end_program() or runtime_error() (a
// body that returns ends it normally).
// A door run at the board's own console keeps the board's limits.
int run_on_terminal(void (*body)(), GlyphChoice glyphs = GlyphChoice::kAuto,
                    const SessionLimits& limits = {});

}  // namespace darerod
