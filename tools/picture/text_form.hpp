// The text form of a picture or a screen: three layers (glyphs, foreground, background) of rows
// framed by "|", readable in a diff and turned back into the same picture exactly.
#pragma once

#include <string>
#include <string_view>

#include "picture/picture.hpp"

namespace darerod {

// The header names what the text shows: a picture ("DaRERod picture 79x23") or the whole
// console grid ("DaRERod screen 80x25").
enum class TextFormKind { kPicture, kScreen };

std::string write_text_form(const Picture& picture, TextFormKind kind = TextFormKind::kPicture);

// Parses either kind. Throws a PictureError naming the line (and the column where it helps)
// of the first fault.
Picture parse_text_form(std::string_view text);

}  // namespace darerod
