// The six pictures of the program as constant data in the crunched screen format, made at
// build time by tools/picture from the masters src/images/<name>.xb.
#pragma once

#include "console/screen_image.hpp"

namespace darerod {

// clang-format off
/* image                                    size     drawn with its top-left cell at */
extern const ScreenImage kMenuImage;        // 79 x 23  column 1, row 1
extern const ScreenImage kClosingImage;     // 72 x 22  column 1, rows 24 up to 1 in turn
extern const ScreenImage kArtistFormImage;  // 51 x 21  column 15, row 2
extern const ScreenImage kCoderFormImage;   // 51 x 21  column 15, row 2
extern const ScreenImage kCourierFormImage; // 51 x 21  column 15, row 2
extern const ScreenImage kEssayImage;       // 51 x 21  column 15, row 2
// clang-format on

}  // namespace darerod
