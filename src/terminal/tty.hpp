// The terminal device: the console shown on the POSIX terminal of standard input and output,
// in raw mode, with keys decoded, every resize and job-control stop handled, and the terminal
// given back as it was found on every way out.
#pragma once

#include "terminal/render.hpp"

namespace darerod {

// The output modes for a locale's character set (after setlocale) and $COLORTERM, either of
// which may be null: UTF-8 glyphs only in a UTF-8 locale, 24-bit colour only where the
// terminal says it has it.
RenderOptions options_for_environment(const char* codeset, const char* colorterm);

// Runs `body` with the console on the terminal. When standard input or output is no terminal
// it writes one line to standard error and returns 1. Otherwise it never returns: the program
// ends through end_program() or runtime_error() (a body that returns ends it normally).
int run_on_terminal(void (*body)());

}  // namespace darerod
